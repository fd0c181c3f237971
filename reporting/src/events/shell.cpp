/*
 * Starts bash with posix_spawnp, collects its output through a pipe until end of file or the
 * deadline, then reaps it and turns its wait status into either the text or a ShellError. Standard
 * input and standard error are tied to /dev/null.
 */
#include "shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace events {

std::string RunShell(const std::string &command, std::chrono::milliseconds limit) {
  int pipefd[2];
  // Close-on-exec keeps the pipe ends themselves out of the command; the copy made as descriptor 1
  // lacks the flag and survives.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw ShellError(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  // The agent blocks its stop signals in every thread; the command must start with defaults,
  // in a process group of its own so that a time-out can end all of it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is what kill(-pid) below relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const char *argv[] = {"bash", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "bash", &fa, &attr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // The parent's write end has to be closed by now, or read would never see end of file.
  if (rc != 0) {
    ::close(pipefd[0]);
    throw ShellError(std::string("exec: \"bash\": ") + std::strerror(rc));
  }
  std::string out;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out returns to the deadline check, which ends the loop.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, because the SIGKILL sent above would otherwise be reported as
  // "signal: ...".
  if (timed_out) throw ShellError("command timed out after " + std::to_string(limit.count() / 1000) + " s");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    throw ShellError("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) throw ShellError(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return out;
}

}  // namespace events
