# kv_add_subdirectories(): adds every direct sub-folder that has a CMakeLists.txt, in name order,
# so each program, test or benchmark folder owns its own build file.
function(kv_add_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  foreach(dir ${dirs})
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Installed programs live in one private folder; the appliance's fixed program path
# (/usr/local/bin/kalvor) is made to point at it by the packages, not by the install rules,
# so that nothing is installed below /usr/local.
set(KV_PROGRAM_DIR /usr/lib/kalvor CACHE PATH "Folder of the installed programs")
