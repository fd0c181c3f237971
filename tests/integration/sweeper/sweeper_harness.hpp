// Runs the real sweeper daemon inside the sandbox: configuration, start, stop, log lines.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "syslog_capture.hpp"
#include "test_env.hpp"

namespace kvsweeper {

inline const char *k_syslog = "/run/sweeper_syslog.log";  // the sandbox's --syslog file
inline const char *k_conf = "/etc/kalvor/sweeper.conf";
inline const char *k_lock = "/var/lock/subsys/kalvor_sweeper";
inline const char *k_pidfile = "/var/run/kalvor_sweeper.pid";
inline const char *k_staging = "/kalvor/.staging";
inline const char *k_auditing = "/kalvor/.auditing";

inline const char *k_socket = "/run/kalvor_messenger.sock";  // the tests' messenger socket

// A load request for the messenger: command, size, the two path lengths (little-endian), the
// two paths.
inline bool request_load(const std::string &size_path, const std::string &data_path) {
  auto put_u32 = [](std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::string m(16, '\0');
  put_u32(m, 0, 1);
  put_u32(m, 4, static_cast<uint32_t>(16 + size_path.size() + data_path.size()));
  put_u32(m, 8, static_cast<uint32_t>(size_path.size()));
  put_u32(m, 12, static_cast<uint32_t>(data_path.size()));
  m += size_path + data_path;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, k_socket, sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size());
  close(fd);
  return ok;
}

inline std::string sweeper_bin() { return kvtest::binary_dir() + "/sweeper/sweeper"; }
inline std::string producer_bin() { return kvtest::binary_dir() + "/tools/stagingproducer/stagingproducer"; }

inline bool shm_exists(int proj) { return shmget(ftok("/dev/null", proj), 0, 0) != -1; }
inline bool sem_exists() { return semget(ftok("/dev/null", 2345), 1, 0) != -1; }

class SweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    // The daemon is reparented to this process when its parent exits, so its status can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    mkdir("/etc/kalvor", 0755);
    log_start_ = kvtest::read_syslog_file(k_syslog).size();
  }

  void TearDown() override {
    if (daemon_ > 0 && kill(daemon_, 0) == 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // What an orderly stop or the service manager would have removed.
    unlink(k_lock);
    unlink(k_pidfile);
    unlink("/kalvor/.conf/sync.off");
    for (int proj : {1234, 3456}) {
      int id = shmget(ftok("/dev/null", proj), 0, 0);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    int sem = semget(ftok("/dev/null", 2345), 1, 0);
    if (sem != -1) semctl(sem, 0, IPC_RMID);
    kvtest::run({"rm", "-rf", k_staging, k_auditing});
  }

  // Writes sweeper.conf; keys are "SECTION:key", values verbatim. Missing keys stay missing.
  void write_conf(const std::map<std::string, std::string> &kv) {
    std::map<std::string, std::string> sections;
    for (const auto &[k, v] : kv) {
      auto colon = k.find(':');
      sections[k.substr(0, colon)] += k.substr(colon + 1) + " = " + v + "\n";
    }
    std::string text;
    for (const auto &[s, body] : sections) text += "[" + s + "]\n" + body;
    kvtest::write_file(k_conf, text);
  }

  static std::map<std::string, std::string> base_conf() {
    return {{"SWEEPER:staging buffer size", "1048576"}, {"SWEEPER:flush fill threshold pct", "80"},
            {"SWEEPER:flush period", "1"},              {"SWEEPER:disable sweeper flush", "no"},
            {"SWEEPER:staging dir", k_staging},         {"SWEEPER:auditing dir", k_auditing}};
  }

  // Runs the program; gives the daemon parent's status and remembers the daemon's pid.
  int start() {
    int rc = kvtest::run({sweeper_bin()});
    std::string pid = kvtest::read_file(k_pidfile);
    if (rc == 0 && !pid.empty()) daemon_ = std::stoi(pid);
    return rc;
  }

  // Waits for a (reparented) daemon's end; its exit status, 128 + signal, or -1 on time-out.
  int wait_daemon(pid_t pid, int timeout_ms = 10000) {
    int st = 0;
    pid_t got = 0;
    kvtest::wait_until([&] { return (got = waitpid(pid, &st, WNOHANG)) != 0; }, timeout_ms);
    if (got != pid) return -1;
    if (pid == daemon_) daemon_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  int stop() {
    if (daemon_ <= 0) return -1;
    kill(daemon_, SIGUSR2);
    return wait_daemon(daemon_);
  }

  // The daemon's syslog lines of this test.
  std::vector<std::string> log() {
    auto all = kvtest::read_syslog_file(k_syslog);
    return {all.begin() + static_cast<long>(std::min(log_start_, all.size())), all.end()};
  }
  bool log_has(const std::string &needle, int timeout_ms = 3000) {
    return kvtest::wait_until(
        [&] {
          for (const auto &l : log())
            if (l.find(needle) != std::string::npos) return true;
          return false;
        },
        timeout_ms);
  }
  size_t log_count(const std::string &needle) {
    size_t n = 0;
    for (const auto &l : log())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

  pid_t daemon_ = -1;
  size_t log_start_ = 0;
};

}  // namespace kvsweeper
