// Records written through the staging buffer and flushed by the real sweeper daemon, and an audit
// dump written by the library, decoded by an independent Protocol Buffers implementation from
// the schema files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_events.h"
#include "kalvor_params.h"
#include "kalvor_vfs.h"
#include "test_env.hpp"

namespace {

using nlohmann::json;

const std::string k_staging_dir = "/kalvor/.staging";
const std::string k_audit_dir = "/kalvor/.auditing";
const char *k_pid_file = "/var/run/kalvor_sweeper.pid";
const char *k_lock_file = "/var/lock/subsys/kalvor_sweeper";

using kvtest::files_in;

// What a producer put into one VFSEvent, as the decoder prints it.
struct Produced {
  std::string path;
  std::optional<std::string> rename_path;
  uint32_t uid;
  VFSEvent__OpType optype;
  VFSEvent__FsElemType fselem;
  std::optional<std::string> kalvor_user;
  std::optional<int32_t> client_pid;  // overrides the stamped process id
};

const char *optype_name(VFSEvent__OpType t) {
  static const char *names[] = {"OPTYPE_CONNECT", "OPTYPE_DISCONNECT", "OPTYPE_OPENDIR", "OPTYPE_MKDIR",
                                "OPTYPE_RMDIR",   "OPTYPE_OPEN",       "OPTYPE_CLOSE",   "OPTYPE_RENAME",
                                "OPTYPE_UNLINK",  "OPTYPE_CHMOD",      "OPTYPE_CREATE"};
  return names[t];
}

json opt(const std::optional<std::string> &s) { return s ? json(*s) : json(nullptr); }

std::vector<json> decode(const std::string &kind, const std::string &file, const std::string &module_dir) {
  std::string out;
  int rc = kvtest::run({"/usr/bin/python3", kvtest::source_dir() + "/tests/integration/events/decode_records.py",
                        module_dir, kind, file},
                       &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<json> records;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  return records;
}

class EventStoreDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    ASSERT_EQ(kvtest::run({"mkdir", "-p", "/etc/kalvor"}), 0);
    kvtest::write_file(KALVOR_CONFIG_FILE,
                       "[SWEEPER]\nstaging buffer size = 20800\nflush period = 3600\nstaging dir = " + k_staging_dir +
                           "\nflush fill threshold pct = 80\ndisable sweeper flush = false\nauditing dir = " +
                           k_audit_dir + "\nauditing buffer size = 8192\nauditing flush interval = 3600\n"
                           "[VFS]\ndebug level = 0\n");
    std::string out;
    ASSERT_EQ(kvtest::run({KV_SWEEPER_BIN}, &out), 0) << out;
    pid_t pid = std::atoi(kvtest::read_file(k_pid_file).c_str());
    ASSERT_GT(pid, 1);
    sweeper_ = pid;
    ASSERT_EQ(read_kalvor_config(), 0);
    // The Python module is generated from the same schema files the library is built from.
    ASSERT_EQ(kvtest::run({"protoc", "--python_out=" + tmp_.path(), "--proto_path=" + kvtest::source_dir() + "/vfs",
                           "samba.proto", "audit_events.proto"},
                          &out),
              0)
        << out;
  }
  void TearDown() override {
    if (sweeper_ > 0 && kill(sweeper_, SIGUSR2) == 0) {
      EXPECT_TRUE(kvtest::wait_until([] { return !kvtest::exists(k_pid_file); }));
    }
    // The daemon leaves its lock file to its service script.
    unlink(k_lock_file);
  }

  pid_t sweeper_ = -1;
  kvtest::TempDir tmp_;
};

TEST_F(EventStoreDecode, SweeperFlushedEventsDecodeFieldByField) {
  set_reserved_user_uid(4242);
  const std::vector<Produced> produced = {
      {"/kalvor/Shared/Finance", std::nullopt, 1000, VFSEVENT__OP_TYPE__OPTYPE_MKDIR,
       VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR, std::nullopt, std::nullopt},
      {"/kalvor/Shared/Finance/q3.xlsx", std::nullopt, 1000, VFSEVENT__OP_TYPE__OPTYPE_CREATE,
       VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, std::nullopt, std::nullopt},
      {"/kalvor/Shared/Finance/q3.xlsx", std::nullopt, 0, VFSEVENT__OP_TYPE__OPTYPE_OPEN,
       VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, std::nullopt, std::nullopt},  // root: not recorded
      {"/kalvor/Shared/Finance/q3.xlsx", "/kalvor/Shared/Archiv/Q3 \xC3\xBC" "bersicht.xlsx", 70001,
       VFSEVENT__OP_TYPE__OPTYPE_RENAME, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, std::nullopt, std::nullopt},
      {"/kalvor/Private/bob/x", std::nullopt, 4242, VFSEVENT__OP_TYPE__OPTYPE_UNLINK,
       VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, std::nullopt, std::nullopt},  // reserved user: not recorded
      {"/kalvor/Shared/Old", std::nullopt, 4294967294u, VFSEVENT__OP_TYPE__OPTYPE_RMDIR,
       VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR, "svc-backup", -7},
  };
  std::vector<json> want;
  for (const Produced &p : produced) {
    VFSEvent ev;
    vfsevent__init(&ev);
    ev.path = const_cast<char *>(p.path.c_str());
    if (p.rename_path) ev.rename_path = const_cast<char *>(p.rename_path->c_str());
    ASSERT_EQ(pop_vfs_event(&ev, p.uid), 0);
    ev.optype = p.optype;
    ev.fselem_type = p.fselem;
    if (p.kalvor_user) ev.kalvor_user = const_cast<char *>(p.kalvor_user->c_str());
    if (p.client_pid) ev.client_pid = *p.client_pid;
    const bool recorded = p.uid != 0 && p.uid != 4242;
    ASSERT_EQ(send_modify_vfs_event(&ev), recorded ? 0 : -1);
    if (!recorded) continue;
    want.push_back({{"record_size", vfsevent__get_packed_size(&ev)},
                    {"record_sig", 0x04012010},
                    {"client_pid", ev.client_pid},
                    {"path", p.path},
                    {"uid", p.uid},
                    {"rename_path", opt(p.rename_path)},
                    {"optype", optype_name(p.optype)},
                    {"time_sec", ev.time_sec},
                    {"time_usec", ev.time_usec},
                    {"fselem_type", p.fselem == VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR ? "FSELEMTYPE_DIR" : "FSELEMTYPE_FILE"},
                    {"kalvor_user", opt(p.kalvor_user)}});
  }

  ASSERT_TRUE(files_in(k_staging_dir).empty());
  ASSERT_EQ(kill(sweeper_, SIGALRM), 0);  // the daemon's timer signal: one timed flush
  // The flush writes a temporary file beside it and renames it when the records are on disk: the
  // event-store file is there once it is the folder's only file.
  ASSERT_TRUE(kvtest::wait_until([] {
    const std::vector<std::string> names = files_in(k_staging_dir);
    return names.size() == 1 && names[0].rfind("pending_", 0) == 0;
  }));
  const std::string name = files_in(k_staging_dir)[0];
  EXPECT_EQ(name.rfind("pending_" + std::to_string(sweeper_) + "_", 0), 0u) << name;

  const std::vector<json> got = decode("vfs", k_staging_dir + "/" + name, tmp_.path());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
}

TEST_F(EventStoreDecode, AuditDumpDecodesFieldByField) {
  init_audit_buffer();
  struct Read {
    std::string path;
    std::optional<std::string> ip;
    uint64_t size;
    uid_t uid;
  } reads[] = {{"/kalvor/Shared/Finance/q3.xlsx", "192.168.10.21", 5368709120ULL, 1000},
               {"/kalvor/Shared/readme.txt", std::nullopt, 0, 1001}};
  std::vector<json> want;
  for (const Read &r : reads) {
    AuditEvent rec;
    audit_event__init(&rec);
    rec.path = const_cast<char *>(r.path.c_str());
    if (r.ip) rec.ip_address = const_cast<char *>(r.ip->c_str());
    rec.size = r.size;
    ASSERT_EQ(pop_audit_event(&rec), 0);
    ASSERT_EQ(send_audit_vfs_event(&rec, r.uid), 0);
    want.push_back({{"record_size", audit_event__get_packed_size(&rec)},
                    {"record_sig", 0x04012010},
                    {"path", r.path},
                    {"uid", r.uid},
                    {"time_sec", rec.time_sec},
                    {"ip_address", opt(r.ip)},
                    {"size", r.size}});
  }
  ASSERT_EQ(flush_audit_buffer(), 0);
  const auto names = files_in(k_audit_dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("pending_" + std::to_string(getpid()) + "_", 0), 0u) << names[0];
  const std::vector<json> got = decode("audit", k_audit_dir + "/" + names[0], tmp_.path());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "record " << i;
}

}  // namespace
