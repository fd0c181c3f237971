// The messenger process: socket, start-up load, and the serving loop.
//
// SIGCHLD and SIGALRM arrive through a signal descriptor, so the loop stays single-threaded and
// handlers never interrupt it. Ended loaders are reaped; a requested loader that ends without
// reporting counts as done, so a killed or crashed loader cannot leave the messenger busy.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kalvor_params.h"
#include "sweeper_daemon.h"
#include "sweeper_msg.h"
#include "sweeper_msg_core.h"
#include "sweeper_msg_state.h"

namespace {

// A sender that stalls may not hold the single-threaded messenger for longer than this.
constexpr int k_receive_timeout_s = 5;

pid_t g_startup_loader = -1;
pid_t g_messenger = -1;  // in the daemon: the messenger it forked

// After a loader died before its swap, its half-built spare table would make every later
// build fail ("already exists"): remove it, unless the start-up load may still be using it.
void remove_unfinished_table(pid_t) {
  if (g_startup_loader != -1) return;
  int idx = get_current_perm_table_index_for_fill();
  if (idx != 0 && idx != 1) return;
  int id = shmget(get_next_perm_table_key(idx), 0, 0);
  if (id != -1 && shmctl(id, IPC_RMID, nullptr) == 0)
    KV_LOG_ERR("SWEEPER sweeper:%s:removed the unfinished table of key 0x%x", KALVOR_MESSENGER_NAME,
               static_cast<unsigned>(get_next_perm_table_key(idx)));
}

kv::msg::Peer peer_of(int fd) {
  kv::msg::Peer p;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    p.pid = cred.pid;
    p.uid = cred.uid;
  }
  return p;
}

// Serves every connection waiting on the (non-blocking) listening socket.
void serve_waiting(int lfd, kv::msg::Messenger &m) {
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      int err = errno;
      KV_LOG_ERR("SWEEPER sweeper:%s:socket accept failed, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) usleep(10000);
      return;
    }
    kv::msg::Peer peer = peer_of(c);
    struct timeval tv {k_receive_timeout_s, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[KALVOR_MAX_SWEEPER_MESSAGE_SIZE + 1];
    char *msg = read_message(c, buf, sizeof buf);
    if (!msg) {
      KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s message is NULL", KALVOR_MESSENGER_NAME);
      continue;
    }
    m.on_message(msg, kv::msg::get_u32(msg, 4), peer);
  }
}

[[noreturn]] void run_messenger() {
  prctl(PR_SET_NAME, "kv_messenger");
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGALRM);
  sigaddset(&sigs, SIGTERM);  // the daemon's stop, or its end (parent-death signal)
  sigaddset(&sigs, SIGUSR1);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  KV_LOG_ERR("SWEEPER sweeper:%s:messenger started", KALVOR_MESSENGER_NAME);

  if (create_perm_map_semaphore() != 0) {
    KV_LOG_ERR("SWEEPER create_perm_map_semaphore failed");
    _exit(1);
  }
  KV_LOG_ERR(" SWEEPER create_perm_map_semaphore success");
  const char *path = kv_param_str(PARAM_SOCKET_PATH);
  int lfd = open_local_socket_in(path);
  if (lfd < 0 || sfd < 0) {
    KV_LOG_ERR("SWEEPER sweeper: sock failure exiting\n");
    _exit(1);
  }
  fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
  kv::msg::g_listen_fd = lfd;
  kv::msg::g_signal_fd = sfd;
  kv::msg::g_socket_path = path;

  // The start-up load is not tracked: it does not make the messenger busy and does not report.
  g_startup_loader = load_perm_map(nullptr);
  kv::msg::Messenger m(load_perm_map, remove_unfinished_table, KALVOR_MESSENGER_LOAD_PIDFILE);

  for (;;) {
    struct pollfd pfd[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(pfd, 2, -1) < 0 && errno != EINTR) {
      int err = errno;
      KV_LOG_ERR("SWEEPER sweeper:%s:poll failed, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
      usleep(10000);
      continue;
    }
    int stop = 0;
    bool child = false;
    struct signalfd_siginfo si;
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGALRM || si.ssi_signo == SIGTERM) stop = static_cast<int>(si.ssi_signo);
      if (si.ssi_signo == SIGUSR1) {
        g_child_signal = SIGUSR1;
        finish_child_signal();
      }
      if (si.ssi_signo == SIGCHLD) child = true;
    }
    if (stop) shutdown_messenger(stop);
    // Connections first: a loader's report is queued before the loader ends, so it is handled
    // before its end is seen.
    serve_waiting(lfd, m);
    if (child) {
      int st = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        if (pid == g_startup_loader) g_startup_loader = -1;
        m.on_child_exit(pid, st);
      }
    }
  }
}

}  // namespace

extern "C" void start_messenger(void) {
  KV_LOG_ERR("SWEEPER sweeper:%s:starting messenger", KALVOR_MESSENGER_NAME);
  const pid_t daemon = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    SWEEPER_LOG_FATAL("sweeper:%s:unable to fork messenger, code=%d (%s) exiting", KALVOR_MESSENGER_NAME, err,
                      strerror(err));
    exit(1);
  }
  if (pid > 0) {
    g_messenger = pid;
    return;
  }
  // The messenger lives no longer than the daemon, however the daemon ends; one that outlived it
  // would hold the socket that the next start's messenger needs.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != daemon) _exit(1);
  run_messenger();
}

extern "C" void stop_messenger(void) {
  if (g_messenger <= 0) return;
  pid_t pid = g_messenger;
  g_messenger = -1;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
  KV_LOG_ERR("SWEEPER sweeper:%s:did not stop within 5 s, killing it", KALVOR_MESSENGER_NAME);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
