// evdump against dump files written by the real daemon and library: field-by-field JSON, damaged
// copies (torn, foreign bytes, random), and --follow seeing a flush that happens after it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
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

std::vector<std::string> pending_in(const std::string &dir) {
  std::vector<std::string> out;
  for (const std::string &name : files_in(dir))
    if (name.rfind("pending_", 0) == 0) out.push_back(name);
  return out;
}

std::vector<json> lines(const std::string &text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

struct Event {
  std::string path;
  const char *rename_path;
  uint32_t uid;
  VFSEvent__OpType optype;
  VFSEvent__FsElemType elem;
};

class Evdump : public ::testing::Test {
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
    sweeper_ = std::atoi(kvtest::read_file(k_pid_file).c_str());
    ASSERT_GT(sweeper_, 1);
    ASSERT_EQ(read_kalvor_config(), 0);
  }
  void TearDown() override {
    if (sweeper_ > 0 && kill(sweeper_, SIGUSR2) == 0) {
      EXPECT_TRUE(kvtest::wait_until([] { return !kvtest::exists(k_pid_file); }));
    }
    unlink(k_lock_file);
    kvtest::run({"rm", "-rf", k_staging_dir, k_audit_dir});
  }

  // Sends the events through the library; returns what evdump should print for each.
  std::vector<json> send(const std::vector<Event> &events) {
    std::vector<json> want;
    for (const Event &e : events) {
      VFSEvent ev;
      vfsevent__init(&ev);
      ev.path = const_cast<char *>(e.path.c_str());
      ev.rename_path = const_cast<char *>(e.rename_path);
      pop_vfs_event(&ev, e.uid);
      ev.optype = e.optype;
      ev.fselem_type = e.elem;
      EXPECT_EQ(send_modify_vfs_event(&ev), 0);
      want.push_back({{"path", e.path},
                      {"rename_path", e.rename_path ? json(e.rename_path) : json(nullptr)},
                      {"uid", e.uid},
                      {"client_pid", ev.client_pid},
                      {"time_sec", ev.time_sec},
                      {"time_usec", ev.time_usec}});
    }
    return want;
  }

  // One timed flush of the daemon; the path of the file it wrote. Only "pending_" names count: a
  // flush writes under a temporary name first and renames the finished file.
  std::string flush() {
    const std::vector<std::string> before = pending_in(k_staging_dir);
    EXPECT_EQ(kill(sweeper_, SIGALRM), 0);
    EXPECT_TRUE(kvtest::wait_until([&] { return pending_in(k_staging_dir).size() == before.size() + 1; }));
    for (const std::string &name : pending_in(k_staging_dir))
      if (std::find(before.begin(), before.end(), name) == before.end()) return k_staging_dir + "/" + name;
    return "";
  }

  kvtest::SplitResult evdump(const std::vector<std::string> &args) {
    return kvtest::run_split(KV_EVDUMP_BIN, "evdump", args, tmp_.path());
  }

  pid_t sweeper_ = -1;
  kvtest::TempDir tmp_;
};

const std::vector<Event> k_events = {
    {"/kalvor/Shared/Finance", nullptr, 1000, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR},
    {"/kalvor/Shared/Finance/q3.xlsx", "/kalvor/Shared/Archiv/Q3 \xC3\xBC" "bersicht\n\".xlsx", 70001,
     VFSEVENT__OP_TYPE__OPTYPE_RENAME, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE},
    {"/kalvor/Shared/Old", nullptr, 4294967294u, VFSEVENT__OP_TYPE__OPTYPE_RMDIR,
     VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR},
};

TEST_F(Evdump, DaemonFlushedEventsAndAuditDumpPrintFieldByField) {
  const std::vector<json> want = send(k_events);
  const std::string file = flush();
  auto r = evdump({file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<json> got = lines(r.out);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  const char *ops[] = {"mkdir", "rename", "rmdir"};
  const char *elems[] = {"dir", "file", "dir"};
  const std::string data = kvtest::read_file(file);
  size_t offset = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    for (const auto &[k, v] : want[i].items()) EXPECT_EQ(got[i][k], v) << "record " << i << " field " << k;
    EXPECT_EQ(got[i]["kind"], "event");
    EXPECT_EQ(got[i]["operation"], ops[i]);
    EXPECT_EQ(got[i]["element"], elems[i]);
    EXPECT_EQ(got[i]["file"], file);
    EXPECT_EQ(got[i]["offset"], offset);
    EXPECT_EQ(got[i]["time"].get<std::string>().size(), std::string("2026-01-01T00:00:00.000000Z").size());
    uint32_t size;
    std::memcpy(&size, data.data() + offset, 4);
    offset += 8 + size;
  }

  // The library's audit dump of this process, decoded by the same tool without being told its kind.
  init_audit_buffer();
  AuditEvent rec;
  audit_event__init(&rec);
  rec.path = const_cast<char *>("/kalvor/Shared/readme.txt");
  rec.ip_address = const_cast<char *>("192.0.2.7");
  rec.size = 5368709120ULL;
  pop_audit_event(&rec);
  ASSERT_EQ(send_audit_vfs_event(&rec, 1001), 0);
  ASSERT_EQ(flush_audit_buffer(), 0);
  ASSERT_EQ(files_in(k_audit_dir).size(), 1u);
  r = evdump({k_audit_dir + "/" + files_in(k_audit_dir)[0]});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<json> audit = lines(r.out);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "audit");
  EXPECT_EQ(audit[0]["path"], "/kalvor/Shared/readme.txt");
  EXPECT_EQ(audit[0]["uid"], 1001);
  EXPECT_EQ(audit[0]["ip_address"], "192.0.2.7");
  EXPECT_EQ(audit[0]["size"], 5368709120ULL);
  EXPECT_EQ(audit[0]["time_sec"], rec.time_sec);

  // Told the wrong kind, every record is reported and none printed.
  r = evdump({"--kind", "audit", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err).size(), want.size());
}

TEST_F(Evdump, DamagedFilesAreReportedWithOffsetsAndTheDumpGoesOn) {
  send(k_events);
  const std::string real = kvtest::read_file(flush());
  ASSERT_GE(real.size(), 8u);
  uint32_t first;
  std::memcpy(&first, real.data(), 4);
  const size_t second = 8 + first;  // offset of the second record

  std::mt19937 rng(20261215);
  std::string random(4096, '\0');
  for (char &c : random) c = static_cast<char>(rng());

  struct Case {
    const char *name;
    std::string data;
    size_t records;
    std::vector<std::pair<size_t, std::string>> problems;  // offset, error
  } cases[] = {
      {"torn_payload", real.substr(0, second + 11), 1, {{second, "torn record"}}},
      {"torn_head", real.substr(0, second + 5), 1, {{second, "torn record head"}}},
      {"foreign_bytes_between", real.substr(0, second) + std::string(13, '\x5a') + real.substr(second), 3,
       {{second, "bad signature"}}},
      {"random", random, 0, {{0, "bad signature"}}},
      {"empty", "", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_ / c.name;
    kvtest::write_file(path, c.data);
    auto r = evdump({path});
    EXPECT_EQ(r.status, c.problems.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(lines(r.out).size(), c.records) << r.out;
    const std::vector<json> errs = lines(r.err);
    ASSERT_GE(errs.size(), c.problems.size()) << r.err;
    if (c.name != std::string("random")) {
      ASSERT_EQ(errs.size(), c.problems.size()) << r.err;
    }
    for (size_t i = 0; i < c.problems.size(); ++i) {
      EXPECT_EQ(errs[i]["file"], path);
      EXPECT_EQ(errs[i]["offset"], c.problems[i].first);
      EXPECT_EQ(errs[i]["error"], c.problems[i].second);
    }
  }

  // Files that cannot be dumped are named and the others still printed.
  mkfifo((tmp_ / "fifo").c_str(), 0600);
  kvtest::write_file(tmp_ / "good", real);
  auto r = evdump({tmp_ / "missing", tmp_ / "fifo", tmp_ / "good"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).size(), 3u);
  const std::vector<json> errs = lines(r.err);
  ASSERT_EQ(errs.size(), 2u) << r.err;
  EXPECT_EQ(errs[0]["file"], tmp_ / "missing");
  EXPECT_EQ(errs[1]["error"], "cannot read: not a regular file");

  EXPECT_EQ(evdump({}).status, 2);
  EXPECT_EQ(evdump({"--kind", "x", tmp_ / "good"}).status, 2);
}

TEST_F(Evdump, FollowPrintsFilesFlushedAfterItStarted) {
  send({k_events[0]});
  flush();  // already there: not printed

  const std::string out = tmp_ / "follow.out", err = tmp_ / "follow.err";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execl(KV_EVDUMP_BIN, "evdump", "--follow", k_staging_dir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Its watch is in place once its inotify descriptor shows one.
  auto watching = [&] {
    for (int fd = 3; fd < 16; ++fd)
      if (kvtest::read_file("/proc/" + std::to_string(child) + "/fdinfo/" + std::to_string(fd)).find("inotify wd:") !=
          std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(kvtest::wait_until(watching));

  const std::vector<json> want = send({k_events[1], k_events[2]});
  const std::string file = flush();
  EXPECT_TRUE(kvtest::wait_until([&] { return lines(kvtest::read_file(out)).size() >= 2; }));
  kill(child, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(kvtest::read_file(err), "");
  const std::vector<json> got = lines(kvtest::read_file(out));
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i]["file"], file);
    EXPECT_EQ(got[i]["path"], want[i]["path"]);
    EXPECT_EQ(got[i]["client_pid"], want[i]["client_pid"]);
  }
}

}  // namespace
