// The daemon parent and the daemon: lock file, privileges, signals, start-up pipe and detaching.
#include "sweeper_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kalvor_log.h"

volatile sig_atomic_t g_child_signal = 0;

// Only records the signal: a handler that logged could interrupt syslog itself and wait for ever
// on the lock that the interrupted call holds. The main line acts on it (finish_child_signal).
void child_handler(int sig) {
  // One slot holds one signal: a later one overwrites an earlier one that was not yet acted on.
  if (sig == SIGUSR1 || sig == SIGALRM || sig == SIGCHLD) g_child_signal = sig;
}

void finish_child_signal() {
  switch (g_child_signal) {
    case SIGUSR1:
      KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGUSR1 exiting", "child_handler");
      _exit(0);
    case SIGALRM:
      KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGALRM exiting", "child_handler");
      _exit(1);
    case SIGCHLD:
      // In the daemon parent: the daemon ended before it reported.
      KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: got SIGCHLD exiting", "child_handler");
      _exit(1);
    default:
      break;
  }
}

namespace {

// open returns the lowest free number, so when fd was closed nfd can be fd itself and must stay
// open. If /dev/null cannot be opened, the old descriptor is left as it is.
void reopen_std(int fd, int flags) {
  int nfd = open("/dev/null", flags);
  if (nfd < 0) return;
  if (nfd != fd) {
    dup2(nfd, fd);
    close(nfd);
  }
}

}  // namespace

daemon_info daemonize(const char *lock_path) {
  if (lock_path && *lock_path) {
    // O_EXCL makes the file's existence the lock: if it is already there, the start ends here. Its
    // content is not used, so the descriptor can be closed at once.
    int fd = open(lock_path, O_RDWR | O_CREAT | O_EXCL, 0640);
    if (fd < 0) {
      int err = errno;
      SWEEPER_LOG_FATAL("sweeper:unable to create lock file %s, code=%d (%s)", lock_path, err, strerror(err));
      exit(1);
    }
    close(fd);
  }
  if (getuid() == 0 || geteuid() == 0) {
    struct passwd *pw = getpwnam("root");
    if (pw && setuid(pw->pw_uid) != 0) KV_LOG_ERR("SWEEPER sweeper:setuid(%u) failed, code=%d", pw->pw_uid, errno);
  }
  // Installed before the fork, so that even a daemon that ends at once is recorded and ends the
  // parent's wait in read_with_timeout.
  signal(SIGCHLD, child_handler);
  signal(SIGUSR1, child_handler);
  signal(SIGALRM, child_handler);
  // Comes after setuid because a change of the effective user can clear the dumpable flag.
  prctl(PR_SET_DUMPABLE, 1);

  int fds[2];
  if (pipe(fds) != 0) {
    KV_LOG_ERR("Failed to create pipe, will exit");
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    SWEEPER_LOG_FATAL("sweeper:%s:unable to fork daemon, code=%d (%s)", SWEEPER_IDENT, err, strerror(err));
    exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    closelog();
    openlog(SWEEPER_IDENT, LOG_PID, LOG_LOCAL5);
    // The daemon later forks the messenger. With child_handler still in place, the messenger's end
    // would be recorded and finish_child_signal would end the daemon from its flush loop.
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    // With no mask, the modes passed to later open and mkdir calls apply in full, such as 0640 for
    // the pid file.
    umask(0);
    // setsid fails for a process group leader; a freshly forked child is not one.
    if (setsid() < 0) {
      int err = errno;
      KV_LOG_ERR("SWEEPER\nsweeper:%s:unable to create a new session, code %d (%s)", SWEEPER_IDENT, err,
                 strerror(err));
      exit(1);
    }
    if (chdir("/") != 0) {
      int err = errno;
      SWEEPER_LOG_FATAL("sweeper:%s:unable to change directory to %s, code %d (%s)", SWEEPER_IDENT, "/", err,
                        strerror(err));
      exit(1);
    }
    reopen_std(STDIN_FILENO, O_RDONLY);
    reopen_std(STDOUT_FILENO, O_WRONLY);
    reopen_std(STDERR_FILENO, O_WRONLY);
  } else {
    // While the parent held its own write end, it could never see end of file on the pipe if the
    // daemon ended without reporting.
    close(fds[1]);
  }
  // Both numbers are returned on each side, but one is already closed: the daemon may use only
  // write_fd, the parent only read_fd.
  return {static_cast<int>(pid), fds[0], fds[1]};
}

// Returns size or -1, nothing between: end of file and a short read both count as failure. The
// descriptor stays non-blocking afterwards.
int read_with_timeout(int fd, void *buf, size_t size, int timeout_s) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    KV_LOG_ERR("Failed to set nonblocking read for descriptor, error: %d", errno);
    return -1;
  }
  fd_set rset;
  // Set once, outside the loop, so retries share one limit: an interruption after 5 of 20 seconds
  // leaves 15 for the next select.
  struct timeval tv {timeout_s, 0};
  int rc;
  // Linux's select leaves the time not yet waited in tv. A signal the caller acts on ends the wait.
  do {
    // select overwrites the set with its result, so it is rebuilt for each try.
    FD_ZERO(&rset);
    FD_SET(fd, &rset);
    rc = select(fd + 1, &rset, nullptr, nullptr, &tv);
  } while (rc < 0 && errno == EINTR && !g_child_signal);
  // Not logged here: the recorded signal is still in g_child_signal, and finish_child_signal logs
  // it for the caller.
  if (rc < 0 && errno == EINTR) return -1;
  if (rc < 0) {
    KV_LOG_ERR("Select failed with error: %d", errno);
    return -1;
  }
  if (rc == 0) {
    KV_LOG_ERR("Select timeout in %d sec expired", timeout_s);
    return -1;
  }
  ssize_t n = read(fd, buf, size);
  if (n == static_cast<ssize_t>(size)) return static_cast<int>(n);
  KV_LOG_ERR("Failed to read from descriptor, read bytes = %d", static_cast<int>(n));
  return -1;
}

int create_pidfile(const char *path) {
  constexpr size_t k_len = 18;
  char *text = static_cast<char *>(malloc(k_len));
  if (!text) {
    KV_LOG_ERR("SWEEPER\nsweeper:Malloc of pidfile %s failed\n", path);
    return -1;
  }
  // An existing file makes this fail, which is why run_daemon removes a leftover pid file first.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0640);
  if (fd < 0) {
    KV_LOG_ERR("SWEEPER\nsweeper:Cannot create pidfile %s\n", path);
    free(text);
    return -1;
  }
  // Ten digits, the newline and the terminator need 12 bytes, so k_len never truncates; n leaves
  // the terminator out of the file.
  int n = snprintf(text, k_len, "%u\n", static_cast<unsigned>(getpid()));
  ssize_t w = write(fd, text, static_cast<size_t>(n));
  free(text);
  if (w < n) {
    KV_LOG_ERR("SWEEPER\nsweeper:Write failure to pid file %s\n", path);
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

int remove_pidfile(const char *path) { return unlink(path); }

// Returns only when the directory exists; otherwise the process ends. An existing directory keeps
// its mode, and missing parent directories are not created.
void create_dump_directory(const char *path) {
  if (!path || !*path) {
    SWEEPER_LOG_FATAL("sweeper:PARAM_STAGING_DIR is empty");
    exit(1);
  }
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    // stat succeeded, so errno holds nothing useful and ENOTDIR is given directly.
    SWEEPER_LOG_FATAL("sweeper:Error in stat(%s) %d:%s", path, ENOTDIR, strerror(ENOTDIR));
    exit(1);
  }
  int err = errno;
  if (err != ENOENT) {
    SWEEPER_LOG_FATAL("sweeper:Error in stat(%s) %d:%s", path, err, strerror(err));
    exit(1);
  }
  if (mkdir(path, 0770) != 0) {
    err = errno;
    SWEEPER_LOG_FATAL("sweeper:Error in mkdir(%s) %d:%s", path, err, strerror(err));
    exit(1);
  }
}
