// Helper processes of the reporting tests (private bus, fake systemd, HTTPS endpoint): started
// without a shell, stopped by their own pid when the test ends.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_env.hpp"

// Starts and reaps the helper programs a test depends on, tying their life to objects in the
// test's scope. PrivateBus spawns a bus daemon, waits for its socket, exports the address and then
// spawns the fake service manager, which inherits that address. Its constructor returns once the
// ready file appears or the wait runs out, so a test must check ready() before it relies on the
// bus.
extern char **environ;

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string> &argv) { start(argv); }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  void start(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    // The pointers refer to the caller's strings, which outlive the spawn call. argv must hold at
    // least the program name, and the list has to end in a null pointer.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A child inherits the caller's blocked signals. With an empty mask the SIGTERM from stop()
    // gets through even if the test had it blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }

  void stop() {
    // Covers a failed spawn and a second stop(), as when the destructor follows an explicit call.
    // Passing -1 to kill would signal every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline std::string fixture(const std::string &name) {
  return kvtest::source_dir() + "/tests/fixtures/reporting/" + name;
}

// A private system bus for this process's tests; DBUS_SYSTEM_BUS_ADDRESS points to it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::vector<std::string> &units) {
    address_ = "unix:path=" + (dir_ / "bus");
    bus_.start({"dbus-daemon", "--nofork", "--config-file=" + fixture("test_bus.conf"), "--address=" + address_});
    kvtest::wait_until([&] { return kvtest::exists(dir_ / "bus"); });
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    std::vector<std::string> argv = {"/usr/bin/python3", fixture("fake_systemd.py"), dir_ / "ready"};
    argv.insert(argv.end(), units.begin(), units.end());
    systemd_.start(argv);
    ready_ = kvtest::wait_until([&] { return kvtest::exists(dir_ / "ready"); }, 15000);
  }
  ~PrivateBus() {
    systemd_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  bool ready() const { return ready_; }
  // Changes a unit's state through the fake's control interface.
  int set_state(const std::string &unit, const std::string &state, uint64_t usec) {
    // With --print-reply dbus-send waits for the answer, so on status 0 the fake has handled the
    // call before the test polls. usec is microseconds since the epoch.
    return kvtest::run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.systemd1",
                        "/org/freedesktop/systemd1", "test.kalvor.Control.SetState", "string:" + unit,
                        "string:" + state, "uint64:" + std::to_string(usec)});
  }
  int set_bad_timestamp(const std::string &unit) {
    return kvtest::run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.systemd1",
                        "/org/freedesktop/systemd1", "test.kalvor.Control.SetBadTimestamp", "string:" + unit});
  }

 private:
  kvtest::TempDir dir_;
  std::string address_;
  ChildProcess bus_, systemd_;
  bool ready_ = false;
};
