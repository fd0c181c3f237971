// fork/exec with three pipes and a pidfd, all waited on with one poll loop, so a command that
// fills its output pipe while we are still writing its input cannot dead-lock us, and a
// command that hangs is killed with its whole process group when the time limit runs out.
#include "command_runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace common_utils {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd &r, Fd &w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const Command &c, char *const *argv, int in, int out, int err, int report) {
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  (void)c;
  ::execvp(argv[0], argv);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::string CommandResult::failure() const {
  if (!started) return start_error;
  if (timed_out) return "timed out";
  if (signal) return fmt::format("killed by signal {}", signal);
  return fmt::format("exit status {}", exit_status);
}

std::string command_text(const std::vector<std::string> &argv) {
  std::string s;
  for (const auto &a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

CommandResult run_command(const Command &command) {
  CommandResult result;
  if (command.argv.empty() || command.argv[0].empty()) {
    result.start_error = "empty command";
    return result;
  }
  // A command that exits before reading all its input must not kill us with SIGPIPE.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;

  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(rep_r, rep_w)) {
    result.start_error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<char *> argv;
  for (const auto &a : command.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.start_error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) exec_child(command, argv.data(), in_r.fd, out_w.fd, err_w.fd, rep_w.fd);
  ::setpgid(pid, pid);  // also in the parent, so the group exists before any kill
  in_r.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();

  int exec_errno = 0;
  ssize_t got;
  do got = ::read(rep_r.fd, &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    result.start_error = fmt::format("cannot run {}: {}", command.argv[0], std::strerror(exec_errno));
    return result;
  }
  result.started = true;

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (command.input.empty()) in_w.reset();

  const auto deadline = Clock::now() + command.timeout;
  // Once the command has exited, its outputs are drained for a short while only: a daemon it
  // started may hold the pipes open for ever.
  auto drain_deadline = Clock::time_point::max();
  bool exited = false;
  int wstatus = 0;
  char buf[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
    auto now = Clock::now();
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      ::waitpid(pid, &wstatus, 0);
      exited = true;
      drain_deadline = now + std::chrono::milliseconds(200);
    }
    if (exited && now >= drain_deadline) break;
    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (!exited && pidfd.fd >= 0) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    auto until = exited ? drain_deadline : deadline;
    long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (pidfd.fd < 0 && !exited) wait_ms = std::min(wait_ms, 20L);  // no pidfd: poll for the exit
    int r = ::poll(fds, n, static_cast<int>(std::max(0L, std::min(wait_ms, 60'000L))));
    if (r < 0 && errno != EINTR) break;
    auto drain = [&](int idx, Fd &fd, std::string &sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.fd, buf, sizeof buf);
      if (k > 0) sink.append(buf, static_cast<size_t>(k));
      else if (k == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    if (r > 0) {
      drain(i_out, out_r, result.out);
      drain(i_err, err_r, result.err);
      if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t k = ::write(in_w.fd, command.input.data() + written, command.input.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == command.input.size()) in_w.reset();
      }
    }
    if (!exited && (pidfd.fd < 0 || (i_pid >= 0 && (fds[i_pid].revents & POLLIN)))) {
      pid_t w = ::waitpid(pid, &wstatus, pidfd.fd < 0 ? WNOHANG : 0);
      if (w == pid) {
        exited = true;
        in_w.reset();
        drain_deadline = Clock::now() + std::chrono::seconds(1);
      }
    }
  }
  if (!result.timed_out) {
    if (WIFEXITED(wstatus)) result.exit_status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  }
  return result;
}

namespace {
// As the exit code is usually shown: the status, minus the signal number, or None.
std::string retcode(const CommandResult &r) {
  if (!r.started || r.timed_out) return "None";
  return std::to_string(r.signal ? -r.signal : r.exit_status);
}
}  // namespace

CommandResult exec_and_hide_passwd(const std::vector<std::string> &argv, const std::string &shown,
                                   const std::string &input, std::chrono::milliseconds timeout) {
  CommandResult r = run_command({argv, input, timeout});
  if (!r.ok()) {
    std::string why = r.timed_out ? fmt::format("timed out after {} seconds", timeout.count() / 1000) : r.failure();
    throw CommandError(fmt::format("Failed to execute \"{}\" exception = {}, retcode =  {} , stdout =  {}, stderr = {}",
                                   shown, why, retcode(r),
                                   r.out, r.err));
  }
  return r;
}

}  // namespace common_utils
