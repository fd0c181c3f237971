// libkalvorvfs.so as the module loads it: what it exports, and that the exported event code works
// on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kalvor_events.h"
#include "kalvor_vfs.h"
#include "test_env.hpp"

namespace {

// The global names of the export list.
std::set<std::string> export_list() {
  std::string map = kvtest::read_file(kvtest::source_dir() + "/vfs/libkalvorvfs.map");
  map = std::regex_replace(map, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  const size_t global = map.find("global:"), local = map.find("local:");
  EXPECT_NE(global, std::string::npos);
  EXPECT_NE(local, std::string::npos);
  std::set<std::string> names;
  std::istringstream in(map.substr(global + 7, local - global - 7));
  for (std::string tok; std::getline(in, tok, ';');) {
    tok.erase(std::remove_if(tok.begin(), tok.end(), ::isspace), tok.end());
    if (!tok.empty()) names.insert(tok);
  }
  return names;
}

std::set<std::string> exported_by_library() {
  std::string out;
  EXPECT_EQ(kvtest::run({"nm", "-D", "--defined-only", "--format=posix", KV_VFS_LIBRARY}, &out), 0) << out;
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find(' ')));
  return names;
}

class LibraryExports : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KV_VFS_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  template <typename Fn>
  Fn sym(const char *name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void *handle_ = nullptr;
};

TEST_F(LibraryExports, ExportsNothingBeyondItsListAndListsEveryBoundName) {
  const std::set<std::string> listed = export_list();
  for (const std::string &name : exported_by_library()) EXPECT_TRUE(listed.count(name)) << name << " leaks out";
#define KV_EXPECT_LISTED(name) EXPECT_TRUE(listed.count(#name)) << #name " missing from the export list";
  KV_VFS_BOUND_FUNCTIONS(KV_EXPECT_LISTED)
#undef KV_EXPECT_LISTED
}

// A listed name that no linked object defines silently drops out of the library: the table-swap
// names, taken from the builder's archive one by one, are the ones at risk.
TEST_F(LibraryExports, ExportsEveryListedName) {
  const std::set<std::string> exported = exported_by_library();
  for (const std::string &name : export_list()) EXPECT_TRUE(exported.count(name)) << name << " is listed but absent";
}

// The map builder runs in the daemon's loader, never in a Samba process: neither its code nor its
// JSON parser comes into the library.
TEST_F(LibraryExports, LeavesTheMapBuilderAndItsJsonParserOut) {
  std::string dynamic, symbols;
  ASSERT_EQ(kvtest::run({"readelf", "-d", KV_VFS_LIBRARY}, &dynamic), 0) << dynamic;
  EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("yajl"), std::string::npos) << dynamic;
  ASSERT_EQ(kvtest::run({"nm", "--defined-only", KV_VFS_LIBRARY}, &symbols), 0) << symbols;
  for (const char *name : {"process_permmap", "get_permbe_shmsize", "init_permbe_shm", "persist_perm_map"})
    EXPECT_EQ(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

TEST_F(LibraryExports, EventAuditAndGeneratedNamesResolve) {
  for (const char *name :
       {"vfsevent__init", "vfsevent__get_packed_size", "vfsevent__pack", "vfsevent__pack_to_buffer",
        "vfsevent__unpack", "vfsevent__free_unpacked", "audit_event__init", "audit_event__get_packed_size",
        "audit_event__pack", "audit_event__pack_to_buffer", "audit_event__unpack", "audit_event__free_unpacked",
        "vfsevent__descriptor", "audit_event__descriptor", "pop_vfs_event", "pop_audit_event",
        "create_staging_data_buf", "create_audit_data_buf", "send_modify_vfs_event", "send_audit_vfs_event",
        "init_audit_buffer", "write_to_audit_buffer", "flush_audit_buffer", "set_reserved_user_uid",
        "read_kalvor_config", "write_to_staging_buffer", "flush_staging_buffer", "mark_event_db_as_rescan_needed",
        "kalvor_become_root", "kalvor_unbecome_root"})
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  // Internal helpers stay inside.
  for (const char *name : {"kv_log_write", "kv_param_int", "kv_staging_set_role", "create_config_buffer",
                           "reserved_user_uid", "global_read_audit_buffer"})
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
}

TEST_F(LibraryExports, PacksTheMkdirRecordThroughTheLibrary) {
  auto init = sym<void (*)(VFSEvent *)>("vfsevent__init");
  auto make = sym<staging_data_t *(*)(VFSEvent *)>("create_staging_data_buf");
  auto set_reserved = sym<void (*)(uid_t)>("set_reserved_user_uid");
  ASSERT_TRUE(init && make && set_reserved);
  VFSEvent ev;
  init(&ev);
  ev.client_pid = 1;
  ev.path = const_cast<char *>("/a");
  ev.uid = 1000;
  ev.optype = VFSEVENT__OP_TYPE__OPTYPE_MKDIR;
  ev.fselem_type = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR;
  staging_data_t *rec = make(&ev);
  ASSERT_NE(rec, nullptr);
  const unsigned char want[] = {0x11, 0x00, 0x00, 0x00, 0x10, 0x20, 0x01, 0x04, 0x08, 0x01, 0x12, 0x02, 0x2F,
                                0x61, 0x18, 0xE8, 0x07, 0x28, 0x03, 0x30, 0x00, 0x38, 0x00, 0x40, 0x01};
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec), 25),
            std::string(reinterpret_cast<const char *>(want), sizeof want));
  std::free(rec);
  // The library's own reserved user is filtered.
  set_reserved(1000);
  EXPECT_EQ(make(&ev), nullptr);
  set_reserved(0);
}

}  // namespace
