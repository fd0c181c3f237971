// The sweeper daemon as a real process: start-up, timer, failures, second start and stop.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <functional>

#include "sweeper_harness.hpp"

namespace kvsweeper {
namespace {

// A path that cannot be read gives 0, which matches none of the modes expected below.
mode_t mode_of(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t pending_count() {
  std::string out;
  // grep -c prints 0 but exits with 1 when nothing matches, and "|| true" hides that status. A
  // staging directory that does not exist also counts as 0, since grep then reads empty input, so
  // std::stoul has a number to parse.
  kvtest::run({"sh", "-c", std::string("ls ") + k_staging + " | grep -c '^pending_' || true"}, &out);
  return std::stoul(out);
}

// Appends `n` records through the producer tool.
void produce(int n) {
  std::string out;
  ASSERT_EQ(kvtest::run({producer_bin(), "-n", std::to_string(n)}, &out), 0) << out;
}

// The status of the next reparented child (a daemon that ended during start-up). The daemon's
// messenger ("kv_messenger", forked before the failing step) is reaped and passed over.
int reap_any(int timeout_ms = 5000) {
  int st = 0;
  pid_t got = 0;
  kvtest::wait_until(
      [&] {
        siginfo_t si{};
        // WNOWAIT looks at an ended child without reaping it, because its /proc entry, and with it
        // the name, is gone once waitpid has run. With WNOHANG and no ended child the call
        // succeeds and leaves si_pid at 0.
        if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return false;
        // The daemon's messenger is not the daemon. A messenger stopped by a failing daemon before it
        // named itself still carries the daemon's name, but it alone ends by the daemon's SIGTERM.
        bool messenger = kvtest::read_file("/proc/" + std::to_string(si.si_pid) + "/comm") == "kv_messenger\n" ||
                         (si.si_code == CLD_KILLED && si.si_status == SIGTERM) ||
                         (si.si_code == CLD_EXITED && si.si_status == 128 + SIGTERM);
        // Reaped in either case; for a messenger the false result makes the wait go on to the next
        // child.
        got = waitpid(si.si_pid, &st, 0);
        return !messenger;
      },
      timeout_ms);
  if (got <= 0) return -1;
  // Follows the shell's convention, so an end by SIGKILL (9) reads as 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(SweeperTest, StartsAndStopsInOrder) {
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  ASSERT_GT(daemon_, 0);
  // The start is a handshake: the daemon reports over a descriptor, and the parent exits with 0
  // after it has received the flag. Both ends must leave their line.
  EXPECT_TRUE(log_has("(run_daemon) Sent success flag to a descriptor"));
  EXPECT_TRUE(log_has("(run_daemon_parent) Got success flag from child process, will exit."));
  EXPECT_TRUE(log_has("kalvor_sweeper[" + std::to_string(daemon_) + "]"));

  EXPECT_EQ(kvtest::read_file(k_pidfile), std::to_string(daemon_) + "\n");
  EXPECT_EQ(mode_of(k_pidfile), 0640);
  EXPECT_EQ(kvtest::read_file(k_lock), "");
  EXPECT_EQ(mode_of(k_lock), 0640);
  EXPECT_EQ(mode_of(k_staging), 0770);
  EXPECT_EQ(mode_of(k_auditing), 0770);
  EXPECT_TRUE(shm_exists(1234));
  EXPECT_TRUE(shm_exists(3456));
  EXPECT_TRUE(sem_exists());
  EXPECT_EQ(getsid(daemon_), daemon_) << "the daemon leads its own session";
  char cwd[64] = {};
  // readlink does not terminate its result. The zeroed buffer and the size reduced by one keep the
  // text terminated for the comparison below.
  EXPECT_GT(readlink(("/proc/" + std::to_string(daemon_) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");

  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(log_has("SWEEPER sweeper:sweeper was asked to shutdown"));
  EXPECT_TRUE(log_has("SWEEPER sweeper:sweeper terminated"));
  // An orderly stop removes the semaphore, the staging segment (1234) and the pid file. The lock
  // file and segment 3456 stay, so a test that starts the daemon again must unlink the lock first.
  EXPECT_FALSE(sem_exists());
  EXPECT_FALSE(shm_exists(1234));
  EXPECT_FALSE(kvtest::exists(k_pidfile));
  EXPECT_TRUE(kvtest::exists(k_lock)) << "the service manager removes the lock file";
  EXPECT_TRUE(shm_exists(3456)) << "the parameter block stays for the next start";
}

TEST_F(SweeperTest, TimerFlushesIntoPendingFiles) {
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  produce(10);
  // The flush period is one second, so four seconds leave room for several ticks. Ten records of
  // 40 bytes make the 400 bytes expected from the scan.
  ASSERT_TRUE(kvtest::wait_until([] { return pending_count() == 1; }, 4000));
  std::string out;
  kvtest::run({"sh", "-c", producer_bin() + " --scan " + k_staging + "/pending_*"}, &out);
  EXPECT_NE(out.find("400 bytes, 10 records"), std::string::npos) << out;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(pending_count(), 1u) << "an empty last flush writes nothing";
}

TEST_F(SweeperTest, SecondStartFailsAtTheLockFile) {
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  pid_t first = daemon_;
  // start() overwrites daemon_ when it succeeds, so the first pid is kept aside and put back for
  // stop() and TearDown.
  daemon_ = -1;
  EXPECT_EQ(start(), 1);
  daemon_ = first;
  // Code 17 is EEXIST: an existing lock file is enough to refuse the start, whoever made it.
  EXPECT_TRUE(log_has("SWEEPER sweeper:unable to create lock file /var/lock/subsys/kalvor_sweeper, code=17 (File exists)"));
  EXPECT_TRUE(log_has("SWEEPER PERM_MBE_MAP_LOAD sweeper:unable to create lock file"));
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(kill(first, 0), 0) << "the running daemon is untouched";
  EXPECT_EQ(kvtest::read_file(k_pidfile), std::to_string(first) + "\n");
  EXPECT_TRUE(sem_exists());
  EXPECT_EQ(stop(), 0);
}

TEST_F(SweeperTest, StalePidFileIsReplaced) {
  write_conf(base_conf());
  kvtest::write_file(k_pidfile, "99999\n");
  ASSERT_EQ(start(), 0);
  EXPECT_NE(daemon_, 99999);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SweeperTest, SmallBufferIsRemovedAndTheNextStartWorks) {
  auto conf = base_conf();
  conf["SWEEPER:staging buffer size"] = "4096";
  write_conf(conf);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(shm_exists(1234));
  // Does the service manager's part; with the lock in place the second start would fail before it
  // reached the buffer.
  unlink(k_lock);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SweeperTest, FlushSettings) {
  struct Case {
    const char *name;
    const char *period;   // nullptr: key missing
    const char *disable;  // nullptr: key missing
    // Numbers of pending files after about two seconds of running and after the stop. With no
    // timer the five records wait for the stop, giving 0 and then 1; with flushing disabled the
    // stop writes nothing either, giving 0 and 0.
    size_t files_while_running, files_after_stop;
  } cases[] = {
      {"no period: no timer, the stop flushes once", nullptr, "false", 0, 1},
      {"period 0: no timer", "0", "0", 0, 1},
      {"flush disabled", "1", "true", 0, 0},
      {"switch missing reads as disabled", "1", nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = base_conf();
    // Both keys are erased first and set again only for non-null values, so nullptr means a key
    // that is absent from the file, not one that is empty.
    conf.erase("SWEEPER:flush period");
    conf.erase("SWEEPER:disable sweeper flush");
    if (c.period) conf["SWEEPER:flush period"] = c.period;
    if (c.disable) conf["SWEEPER:disable sweeper flush"] = c.disable;
    write_conf(conf);
    ASSERT_EQ(start(), 0);
    produce(5);
    // Slightly more than two periods, enough for a one-second timer to have fired if there were
    // one.
    usleep(2200 * 1000);
    EXPECT_EQ(pending_count(), c.files_while_running);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(pending_count(), c.files_after_stop);
    // Clears the lock, the IPC objects and the staging directory by hand, since the framework
    // calls it only once, after the last round.
    TearDown();
  }
}

TEST_F(SweeperTest, StartUpFailures) {
  struct Case {
    const char *name;
    std::function<void()> setup;
    // The status of the daemon process itself, collected by reap_any(); the status start() gives
    // is that of its parent.
    int daemon_status;
    const char *line;
  } cases[] = {
      {"staging dir is a regular file",
       [] { kvtest::write_file(k_staging, ""); }, 1,
       "SWEEPER sweeper:Error in stat(/kalvor/.staging) 20:Not a directory"},
      {"staging dir below a missing folder",
       [this] {
         auto conf = base_conf();
         conf["SWEEPER:staging dir"] = "/kalvor/missing/staging";
         write_conf(conf);
       },
       1, "SWEEPER sweeper:Error in mkdir(/kalvor/missing/staging) 2:No such file or directory"},
      {"staging dir not configured",
       [this] {
         auto conf = base_conf();
         conf.erase("SWEEPER:staging dir");
         write_conf(conf);
       },
       1, "SWEEPER sweeper:PARAM_STAGING_DIR is empty"},
      {"no configuration file", [] { unlink(k_conf); }, 1,
       "SWEEPER sweeper:configuration refused: SWEEPER:staging buffer size = 0"},
      {"staging buffer of INT_MAX bytes",
       [this] {
         auto conf = base_conf();
         conf["SWEEPER:staging buffer size"] = "2147483647";
         write_conf(conf);
       },
       1, "SWEEPER PERM_MBE_MAP_LOAD sweeper:configuration refused: SWEEPER:staging buffer size = 2147483647"},
      {"staging buffer size beyond the int range",
       [this] {
         auto conf = base_conf();
         conf["SWEEPER:staging buffer size"] = "99999999999999";
         write_conf(conf);
       },
       1, "SWEEPER sweeper:SWEEPER:staging buffer size = 99999999999999 is out of range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_conf(base_conf());
    // Runs after the base configuration is written, so a case can replace or delete that file.
    c.setup();
    // Moves the start of the log to this round, so that a line from an earlier case cannot satisfy
    // the checks.
    log_start_ = kvtest::read_syslog_file(k_syslog).size();
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(reap_any(), c.daemon_status);
    EXPECT_TRUE(log_has(c.line));
    // The parent can learn of the failure by SIGCHLD or while waiting for the daemon's report, so
    // either line is accepted.
    EXPECT_TRUE(log_has("sweeper_child_handler: got SIGCHLD exiting") ||
                log_has("Failed to wait event from child"));
    EXPECT_FALSE(kvtest::exists(k_pidfile));
    TearDown();
    unlink(k_staging);
  }
}

// Live messengers (zombies reaped first: they are reparented to this process).
int messengers() {
  // Ended messengers are reaped here because a zombie keeps its /proc entry until its parent waits
  // for it.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = kvtest::read_file(e.path().string() + "/stat");
    // The stat line has the form "pid (name) state", so ") Z " picks out zombies that ended after
    // the reaping above.
    if (stat.find("(kv_messenger) ") != std::string::npos && stat.find(") Z ") == std::string::npos) ++n;
  }
  return n;
}

bool connects(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address field is a small fixed array, 108 bytes on Linux, so this suits only short paths
  // like the one used below.
  std::strcpy(a.sun_path, path);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(SweeperTest, MessengerEndsWithTheDaemon) {
  const char *sock = "/run/kalvor_messenger.sock";
  auto conf = base_conf();
  conf["MESSENGER:socket path"] = sock;
  conf["MESSENGER:socket backlog"] = "5";
  write_conf(conf);
  auto listening = [&] { return kvtest::wait_until([&] { return connects(sock); }); };
  auto none_left = [&] { return kvtest::wait_until([] { return messengers() == 0; }); };

  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(listening());
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(none_left()) << "an orderly stop ends the messenger";

  // The socket file stays behind; the next messenger replaces it, since nothing listens on it.
  unlink(k_lock);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(listening());
  // SIGKILL cannot be caught, so the daemon gets no chance to stop its messenger, which has to end
  // on its own.
  kill(daemon_, SIGKILL);
  EXPECT_EQ(wait_daemon(daemon_), 128 + SIGKILL);
  EXPECT_TRUE(none_left()) << "the messenger does not outlive a killed daemon";

  unlink(k_lock);
  log_start_ = kvtest::read_syslog_file(k_syslog).size();
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(listening());
  EXPECT_TRUE(log_has("removed the stale socket /run/kalvor_messenger.sock"));
  EXPECT_EQ(log_count("Address already in use"), 0u);
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(none_left());

  // A start-up failure after the fork takes the messenger along.
  unlink(k_lock);
  kvtest::run({"rm", "-rf", k_staging});
  // A regular file in place of the staging directory makes the start fail at a step that comes
  // after the messenger was forked.
  kvtest::write_file(k_staging, "");
  EXPECT_EQ(start(), 1);
  EXPECT_TRUE(none_left());
  unlink(k_staging);

  // A socket someone listens on is theirs: not removed, and the messenger gives up.
  unlink(k_lock);
  // The socket file of the last messenger is still there, and bind would fail with "Address
  // already in use" on an existing path.
  unlink(sock);
  int other = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 5), 0);
  log_start_ = kvtest::read_syslog_file(k_syslog).size();
  // The start succeeds all the same: a messenger that gives up does not take the daemon with it.
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(log_has("another process listens on /run/kalvor_messenger.sock"));
  // Reaches the test's own listener. No accept is needed, because the connection waits in the
  // backlog.
  EXPECT_TRUE(connects(sock));
  EXPECT_EQ(stop(), 0);
  close(other);
}

// The daemon parent is made to sit inside syslog (strace delays its sendto) when the daemon dies.
TEST_F(SweeperTest, DaemonParentSurvivesASignalWhileLogging) {
  write_conf(base_conf());
  // The program is started through strace instead of start(), so daemon_ stays -1 and the test
  // keeps track of the pids itself.
  pid_t tracer = fork();
  if (tracer == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // LeakSanitizer cannot run in a traced process and would turn the exit status into 1.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // The delay is in microseconds, so each sendto, the call behind syslog, is held for 4 seconds.
    // That makes a window wide enough to hit reliably.
    execlp("strace", "strace", "-o", "/dev/null", "-e", "trace=sendto", "-e", "inject=sendto:delay_enter=4000000",
           sweeper_bin().c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The daemon parent is strace's child running the program (strace forks probes of its own first).
  pid_t parent = 0;
  ASSERT_TRUE(kvtest::wait_until([&] {
    std::string kids = kvtest::read_file("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                                         "/children");
    if (kids.empty()) return false;
    // The list holds pids separated by blanks and std::stoi stops at the first one. The name check
    // in the next line rejects strace's own probes, and the wait then tries again.
    parent = std::stoi(kids);
    return kvtest::read_file("/proc/" + kids.substr(0, kids.find(' ')) + "/comm") == "sweeper\n";
  }));
  ASSERT_TRUE(kvtest::wait_until([&] { return !kvtest::read_file(k_pidfile).empty(); }, 10000));
  pid_t daemon = std::stoi(kvtest::read_file(k_pidfile));
  // Once the daemon reported, the parent logs; strace holds it in that sendto (a tracing stop).
  ASSERT_TRUE(log_has("Sent success flag to a descriptor", 10000));
  // State "t" is a tracing stop, which shows that the parent is now held inside its logging call.
  ASSERT_TRUE(kvtest::wait_until([&] {
    return kvtest::read_file("/proc/" + std::to_string(parent) + "/stat").find(") t ") != std::string::npos;
  }, 10000));
  // The death raises SIGCHLD in the parent while it is logging. A handler that waited for the same
  // syslog lock would never return.
  kill(daemon, SIGKILL);
  int st = 0;
  bool ended = kvtest::wait_until([&] { return waitpid(tracer, &st, WNOHANG) == tracer; }, 15000);
  // Killing the parent lets strace finish, so the wait after it returns and the failure is
  // reported instead of a hung run.
  if (!ended) {
    kill(parent, SIGKILL);
    waitpid(tracer, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the daemon parent hangs";
  // strace passes on the exit status of the program it runs, so 0 here is the daemon parent's own
  // success.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(SweeperTest, FailedTimedFlushTurnsSyncOffAndEndsTheDaemon) {
  // The folder must exist for the daemon to leave its sync.off file there.
  mkdir("/kalvor/.conf", 0755);
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  produce(3);
  // Taken away while records are waiting, so the next tick has something to write and nowhere to
  // put it. An empty flush would not show the failure.
  ASSERT_EQ(kvtest::run({"rm", "-rf", k_staging}), 0);
  EXPECT_EQ(wait_daemon(daemon_), 1);
  EXPECT_EQ(kvtest::read_file("/kalvor/.conf/sync.off"), "Failed to write event.");
  EXPECT_TRUE(log_has("FSB: missing staging directory /kalvor/.staging"));
  EXPECT_TRUE(kvtest::exists(k_pidfile)) << "no clean-up after a failed flush";
  EXPECT_TRUE(sem_exists());
}

TEST_F(SweeperTest, Sigusr1EndsWithoutCleanUp) {
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  // Unlike SIGUSR2, which stop() sends, this ends the daemon with status 0 but leaves the pid file
  // and the semaphore for TearDown.
  kill(daemon_, SIGUSR1);
  EXPECT_EQ(wait_daemon(daemon_), 0);
  EXPECT_TRUE(log_has("SWEEPER PERM_MBE_MAP_LOAD sweeper_child_handler: got SIGUSR1 exiting"));
  EXPECT_TRUE(kvtest::exists(k_pidfile));
  EXPECT_TRUE(sem_exists());
}

TEST_F(SweeperTest, StartedByInitDoesNothing) {
  write_conf(base_conf());
  // The shell is PID 1 of a fresh PID namespace, so the program's parent is init.
  std::string out;
  // The echo after the program reports its status and also keeps the shell alive as PID 1; a shell
  // may otherwise replace itself with its last command, and the program would then have no init
  // parent.
  kvtest::run({"unshare", "--pid", "--fork", "sh", "-c", sweeper_bin() + "; echo status=$?"}, &out);
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  EXPECT_TRUE(log_has("Parent pid of sweeper process == 1, no need to continue work. Will exit.."));
  // With neither the lock nor the parameter segment made, the program must have left before it
  // touched shared state.
  EXPECT_FALSE(kvtest::exists(k_lock));
  EXPECT_FALSE(shm_exists(3456));
}

TEST_F(SweeperTest, SignalsDuringFlushesLoseNothing) {
  // Timer ticks and a stop request that arrive while flushes run neither nest nor get lost.
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  pid_t producer = fork();
  if (producer == 0) {
    // Two processes with 3000 records each, hence the 6000 expected at the end.
    execl(producer_bin().c_str(), "stagingproducer", "-n", "3000", "-p", "2", "-s", "200", static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    // Adds 200 ticks over at least 0.4 seconds to those of the timer, so that some fall into a
    // running flush.
    kill(daemon_, SIGALRM);
    usleep(2000);
  }
  // Bounded, so that a stuck producer fails the case with the daemon's lines instead of hanging.
  int rc = wait_daemon(producer, 60000);
  if (rc == -1) {
    kill(producer, SIGKILL);
    waitpid(producer, nullptr, 0);
    std::string lines;
    for (const auto &l : log()) lines += l + "\n";
    FAIL() << "producer still running after 60 s; daemon log:\n" << lines;
  }
  ASSERT_EQ(rc, 0);
  // Must come before the count, since the last records may still be in the buffer and reach a file
  // only through the flush at the stop.
  EXPECT_EQ(stop(), 0);
  std::string out;
  // Adds up the record counts, the fourth field of the scan lines, over the pending files. How the
  // records are spread over files depends on timing, so only the sum is compared.
  kvtest::run({"sh", "-c", producer_bin() + " --scan " + k_staging + "/pending_* | awk '{n+=$4} END {print n}'"},
              &out);
  EXPECT_EQ(out, "6000\n");
}

}  // namespace
}  // namespace kvsweeper
