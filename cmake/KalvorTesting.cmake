# Test helpers shared by every area.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KV_SANDBOX ${PROJECT_SOURCE_DIR}/scripts/sandbox.sh)

# kv_add_gtest(NAME <test> SOURCES <files...> LIBS <libs...> [SANDBOX] [SANDBOX_ARGS <args...>]
#              [TIMEOUT <s>] [LABELS <labels...>])
# One gtest executable run as one ctest test; SANDBOX runs it inside scripts/sandbox.sh
# (private mount/IPC/PID namespaces), which every test touching fixed paths or IPC keys must use.
function(kv_add_gtest)
  cmake_parse_arguments(T "SANDBOX" "NAME;TIMEOUT" "SOURCES;LIBS;SANDBOX_ARGS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
  if(T_SANDBOX)
    add_test(NAME ${T_NAME} COMMAND ${KV_SANDBOX} ${T_SANDBOX_ARGS} -- $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# kv_add_script_test(NAME <test> COMMAND <cmd...> [SANDBOX] [SANDBOX_ARGS <args...>] [TIMEOUT <s>])
function(kv_add_script_test)
  cmake_parse_arguments(T "SANDBOX" "NAME;TIMEOUT" "COMMAND;SANDBOX_ARGS" ${ARGN})
  if(T_SANDBOX)
    add_test(NAME ${T_NAME} COMMAND ${KV_SANDBOX} ${T_SANDBOX_ARGS} -- ${T_COMMAND})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# kv_smb_module_built(<var>): TRUE when the Samba module was built (Samba headers prepared), so
# tests and benchmarks that run a real smbd with it can be added.
function(kv_smb_module_built var)
  set(${var} FALSE PARENT_SCOPE)
  if(TARGET vfs_kalvor_mac)
    get_target_property(type vfs_kalvor_mac TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      set(${var} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()
