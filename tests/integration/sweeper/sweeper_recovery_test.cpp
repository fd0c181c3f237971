// The daemon under faults: killed in a flush, a full staging directory, a lock nobody releases.
// Every record produced must reach exactly one pending_ file, and a stop request must end the daemon.
#include <fcntl.h>
#include <sys/mount.h>

#include <cstring>

#include "kalvor_staging.h"
#include "sweeper_harness.hpp"

namespace kvsweeper {
namespace {

std::string staging_listing() {
  std::string out;
  kvtest::run({"ls", k_staging}, &out);
  return out;
}

// Records over all pending_ files (-1 when one of them is not a clean sequence of records).
long pending_records() {
  std::string out;
  int rc = kvtest::run({"sh", "-c",
                        "set -- " + std::string(k_staging) + "/pending_*; [ -e \"$1\" ] || { echo 0; exit; }; " +
                            producer_bin() + " --scan \"$@\" | awk '{n+=$4} END {print n+0}'"},
                       &out);
  return rc == 0 ? std::stol(out) : -1;
}

void produce(int n, int bytes = 64) {
  std::string out;
  ASSERT_EQ(kvtest::run({producer_bin(), "-n", std::to_string(n), "-s", std::to_string(bytes)}, &out), 0) << out;
}

pid_t spawn(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool traced(pid_t pid) {
  std::string status = kvtest::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("TracerPid:\t");
  return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
}

class RecoveryTest : public SweeperTest {
 protected:
  void TearDown() override {
    umount2(k_staging, MNT_DETACH);
    SweeperTest::TearDown();
  }
  // What the service manager does before it starts the daemon again after a crash.
  void restart_after_crash() {
    unlink(k_lock);
    unlink("/kalvor/.conf/sync.off");
    log_start_ = kvtest::read_syslog_file(k_syslog).size();
    ASSERT_EQ(start(), 0);
  }
};

TEST_F(RecoveryTest, KilledInAFlushEveryRecordReachesOnePendingFile) {
  // The daemon is killed on entering each step of its timed flush; the next start recovers.
  for (const char *syscall : {"write", "fdatasync", "rename"}) {
    SCOPED_TRACE(syscall);
    write_conf(base_conf());
    ASSERT_EQ(start(), 0);
    pid_t tracer = spawn({"strace", "-p", std::to_string(daemon_), "-o", "/dev/null", "-e",
                          std::string("trace=") + syscall, "-e", std::string("inject=") + syscall + ":signal=KILL"});
    ASSERT_TRUE(kvtest::wait_until([&] { return traced(daemon_); }));
    produce(20);
    EXPECT_EQ(wait_daemon(daemon_), 128 + SIGKILL);
    waitpid(tracer, nullptr, 0);
    EXPECT_NE(staging_listing().find("kvtemp"), std::string::npos) << staging_listing();

    restart_after_crash();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(pending_records(), 20);
    EXPECT_EQ(staging_listing().find("kvtemp"), std::string::npos) << staging_listing();
    TearDown();
  }
}

TEST_F(RecoveryTest, TemporaryFilesKeepTheirWholeRecords) {
  write_conf(base_conf());
  mkdir(k_staging, 0770);
  // Three 64-byte records (as a flush writes them), then cut inside the third.
  std::string recs;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t head[2] = {64, KV_STAGING_SIG};
    uint32_t body[16] = {0x5250564b, 7, i, 1};
    recs.append(reinterpret_cast<char *>(head), sizeof head);
    recs.append(reinterpret_cast<char *>(body), sizeof body);
  }
  kvtest::write_file(std::string(k_staging) + "/kvtempAAAAAA", recs.substr(0, recs.size() - 10), 0600);
  kvtest::write_file(std::string(k_staging) + "/kvtempBBBBBB", "", 0600);
  // One still being written by a live flush (it holds the lock on it) is left alone.
  kvtest::write_file(std::string(k_staging) + "/kvtempCCCCCC", recs, 0600);
  pid_t holder = spawn({"flock", std::string(k_staging) + "/kvtempCCCCCC", "sleep", "60"});
  ASSERT_TRUE(kvtest::wait_until(
      [&] { return kvtest::run({"flock", "-n", std::string(k_staging) + "/kvtempCCCCCC", "true"}) != 0; }));
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(pending_records(), 2);
  std::string files = staging_listing();
  EXPECT_EQ(files.find("kvtempAAAAAA"), std::string::npos) << files;
  EXPECT_EQ(files.find("kvtempBBBBBB"), std::string::npos) << files;
  EXPECT_NE(files.find("kvtempCCCCCC"), std::string::npos) << files;
  EXPECT_TRUE(log_has("dropping a torn tail of 62 bytes after 2 records"));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(stop(), 0);
}

TEST_F(RecoveryTest, FullStagingDirectoryKeepsRecordsForTheNextStart) {
  mkdir("/kalvor/.conf", 0755);
  mkdir(k_staging, 0770);
  ASSERT_EQ(mount("tmpfs", k_staging, "tmpfs", 0, "size=64k"), 0);
  const std::string filler = std::string(k_staging) + "/filler";
  kvtest::run({"dd", "if=/dev/zero", "of=" + filler, "bs=4k", "count=16"});
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  produce(50, 200);
  EXPECT_EQ(wait_daemon(daemon_), 1) << "a flush that cannot write ends the daemon";
  EXPECT_EQ(kvtest::read_file("/kalvor/.conf/sync.off"), "Failed to write event.");
  EXPECT_TRUE(shm_exists(1234));

  unlink(filler.c_str());
  restart_after_crash();
  EXPECT_TRUE(log_has("flushed 50 records left in the staging segment by an earlier run"));
  EXPECT_EQ(pending_records(), 50);
  produce(5);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(pending_records(), 55);
}

TEST_F(RecoveryTest, UnsoundLeftoverSegmentIsRemoved) {
  struct Case {
    const char *name;
    size_t size;
    uint32_t records, next_offset;
    const char *line;
  } cases[] = {
      {"all zero, too small", 100, 0, 0, "84 bytes of records dropped"},
      {"record count does not match", 1048576, 5, 16 + 72, "72 bytes of records dropped"},
      {"next offset beyond the end", 4096, 1, 8192, "4080 bytes of records dropped"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_conf(base_conf());
    int id = shmget(ftok("/dev/null", 1234), c.size, IPC_CREAT | 0600);
    ASSERT_NE(id, -1);
    auto *hdr = static_cast<uint32_t *>(shmat(id, nullptr, 0));
    hdr[0] = c.records;
    hdr[1] = c.next_offset;
    shmdt(hdr);
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(log_has(c.line));
    produce(3);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(pending_records(), 3);
    TearDown();
  }
}

// Takes the staging lock in a child without SEM_UNDO; the child then waits (live) or ends (dead).
pid_t hold_lock(bool stay) {
  pid_t pid = fork();
  if (pid == 0) {
    int id = semget(ftok("/dev/null", 2345), 1, 0);
    struct sembuf op = {0, -1, 0};
    if (semop(id, &op, 1) != 0) _exit(1);
    if (stay) pause();
    _exit(0);
  }
  kvtest::wait_until([] { return semctl(semget(ftok("/dev/null", 2345), 1, 0), 0, GETVAL) == 0; });
  return pid;
}

TEST_F(RecoveryTest, StopEndsTheDaemonWhateverHoldsTheLock) {
  auto conf = base_conf();
  conf.erase("SWEEPER:flush period");
  write_conf(conf);

  // A process that ended holding the lock without SEM_UNDO: the daemon gives it back and flushes.
  ASSERT_EQ(start(), 0);
  produce(5);
  pid_t dead = hold_lock(false);
  waitpid(dead, nullptr, 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(log_has("which has ended without releasing it: released"));
  EXPECT_EQ(pending_records(), 5);
  EXPECT_FALSE(shm_exists(1234));

  // A live holder: the stop does not wait for it; the records stay for the next start.
  unlink(k_lock);
  log_start_ = kvtest::read_syslog_file(k_syslog).size();
  ASSERT_EQ(start(), 0);
  produce(7);
  pid_t live = hold_lock(true);
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(log_has("staging segment kept with its records for the next start"));
  EXPECT_TRUE(shm_exists(1234));
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);

  restart_after_crash();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(pending_records(), 12);
}

}  // namespace
}  // namespace kvsweeper
