// The loader: one process per load that builds the new map in the spare table, swaps it in and
// reports back; and the clean-up that the messenger and the loader share.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kalvor_mkperm.h"
#include "sweeper_daemon.h"
#include "sweeper_msg.h"
#include "sweeper_msg_core.h"
#include "sweeper_msg_state.h"

namespace kv::msg {

// Forks a process that sizes, creates and fills a shared memory segment and then swaps it in. A
// requested load runs from load_perm_map through run_loader to build_and_swap, holds a pid file
// meanwhile and ends by writing MSG_CMD_LOAD_DONE to g_socket_path; the start-up load, with a NULL
// message, does neither. The child works on the copies of these globals that it inherits, so they
// must be set before the fork. g_building_shmid tells shutdown_messenger which segment is still
// unfinished.
int g_listen_fd = -1;
int g_signal_fd = -1;
std::string g_socket_path;

}  // namespace kv::msg

namespace {

// The table a loader is filling; removed when a signal ends the loader before the swap.
volatile sig_atomic_t g_building_shmid = -1;

// log_missing is false where an absent file is normal, as before a loader creates its own, and
// true where the file should still be there.
void remove_pidfile_logged(bool log_missing) {
  if (unlink(KALVOR_MESSENGER_LOAD_PIDFILE) != 0 && (log_missing || errno != ENOENT)) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:remove_pidfile %s failed, code=%d (%s)", KALVOR_MESSENGER_NAME,
               KALVOR_MESSENGER_LOAD_PIDFILE, err, strerror(err));
  }
}

// Builds the new map and swaps it in; 0 or 1. Start-up without a persisted map ends the loader.
int build_and_swap(const char *load_msg) {
  // This one reading of the index picks the key of the table to fill and is later passed to
  // swap_maps, so the two steps agree on the table.
  int idx = get_current_perm_table_index_for_fill();
  if (idx == -1) {
    KV_LOG_ERR("SWEEPER\nsweeper:%s:get_current_perm_table_index_for_fill failed", KALVOR_MESSENGER_NAME);
    return 1;
  }
  memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (!ms) {
    KV_LOG_ERR("SWEEPER sweeper:%s:out of memory", KALVOR_MESSENGER_NAME);
    return 1;
  }
  std::string fpath, ipath;
  if (load_msg) {
    // The messenger checked the request before starting this loader; decoded the same way.
    std::string why;
    // The buffer is padded with zeros to its full size, so the length has to come from the size
    // field at offset 4.
    if (!kv::msg::load_paths(load_msg, kv::msg::get_u32(load_msg, 4), &fpath, &ipath, &why)) {
      KV_LOG_ERR("SWEEPER sweeper:%s:bad load message, %s", KALVOR_MESSENGER_NAME, why.c_str());
      free_permbe_summary(ms);
      return 1;
    }
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry fpath=%s ipath=%s", fpath.c_str(), ipath.c_str());
  }
  e_membe_shm_err r = get_permbe_shmsize(fpath.c_str(), ipath.c_str(), &ms);
  // A missing cache file is normal at start-up and ends the process with status 0; for a requested
  // load the same result is a failure below.
  if (!load_msg && r == SHM_MEMBE_ERR_NOCACHE_FILE) {
    KV_LOG_ERR("SWEEPER sweeper:%s:load message: no permission cache file to load on initialization exiting",
               KALVOR_MESSENGER_NAME);
    free_permbe_summary(ms);
    _exit(0);
  }
  if (r != SHM_MEMBE_OK) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD \nsweeper: cannot create shared memory");
    free_permbe_summary(ms);
    return 1;
  }
  int shmid = -1;
  void *addr = create_perm_map_shm(get_next_perm_table_key(idx), ms->memsize, &shmid);
  if (!addr) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD create_perm_map_shm failed");
    free_permbe_summary(ms);
    return 1;
  }
  // From here a signal that ends the loader also removes the segment, which would otherwise
  // outlive the process.
  g_building_shmid = shmid;
  ms->membuf = addr;
  r = init_permbe_shm(ms);
  free_permbe_summary(ms);
  // Detaching only unmaps the segment; it stays in the system until IPC_RMID, so the filled table
  // survives for the swap.
  shmdt(addr);
  if (r != SHM_MEMBE_OK) {
    // The spare table goes; the current map stays.
    shmctl(shmid, IPC_RMID, nullptr);
    g_building_shmid = -1;
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD init_permbe_shm failed.");
    return 1;
  }
  int result = 0;
  if (swap_maps(idx) != 0) {
    shmctl(shmid, IPC_RMID, nullptr);
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD swapping_maps failed");
    result = 1;
  }
  // The id now names a segment that is either swapped in or already removed, so the signal handler
  // must no longer act on it.
  g_building_shmid = -1;
  map_initialized(1);
  return result;
}

// Never returns, so the child cannot fall back into the messenger's code that forked it.
[[noreturn]] void run_loader(const char *load_msg) {
  // The messenger's descriptors and signal routing are not the loader's.
  if (kv::msg::g_listen_fd >= 0) close(kv::msg::g_listen_fd);
  if (kv::msg::g_signal_fd >= 0) close(kv::msg::g_signal_fd);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  // With SIGPIPE ignored, writing to a closed socket returns an error that can be logged instead
  // of killing the loader.
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = shutdown_messenger;
  sigaction(SIGUSR2, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited through fork. It is cleared only after the handlers are in place,
  // so a signal held back until now meets the loader's own handling.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int result = 0;
  if (load_msg) {
    // A leftover file is cleared before the loader creates its own. If creation fails, the build
    // is skipped but the report below is still sent.
    remove_pidfile_logged(false);
    if (create_pidfile(KALVOR_MESSENGER_LOAD_PIDFILE) != 0) {
      KV_LOG_ERR("SWEEPER sweeper:%s:create_pidfile %s failed", KALVOR_MESSENGER_NAME, KALVOR_MESSENGER_LOAD_PIDFILE);
      result = 1;
    }
  }
  if (result == 0) result = build_and_swap(load_msg);
  if (!load_msg) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s exiting with result=%d", KALVOR_MESSENGER_NAME, result);
    _exit(result);
  }
  // The pid file goes before the report: once the messenger hears of it, the next loader may
  // create its own.
  remove_pidfile_logged(true);
  const char *path = kv::msg::g_socket_path.c_str();
  int fd = open_local_socket_out(path);
  if (fd < 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:error opening socket, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
    result = 1;
  } else {
    KV_LOG_ERR("SWEEPER: SOCKET_PATH=%s\n", path);
    // The report is the same after a failed build and carries no result: the bytes are 2, 0, 0, 0,
    // 8, 0, 0, 0. It only tells the messenger that this loader is finished.
    char done[KALVOR_LOAD_DONE_MSG_SIZE];
    kv::msg::put_u32(done, 0, MSG_CMD_LOAD_DONE);
    kv::msg::put_u32(done, 4, KALVOR_LOAD_DONE_MSG_SIZE);
    if (write(fd, done, sizeof done) != static_cast<ssize_t>(sizeof done)) {
      int err = errno;
      KV_LOG_ERR("SWEEPER sweeper:%s:error writing socket, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
      result = 1;
    } else {
      KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:%s: sweeper sends MSG_CMD_LOAD_DONE.", KALVOR_MESSENGER_NAME);
    }
    // The reader collects bytes until end of file, so this close completes the message.
    if (close(fd) != 0) {
      int err = errno;
      KV_LOG_ERR("SWEEPER sweeper:%s:error closing socket, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
    }
  }
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map exit load_msg=%p result=%d.",
             static_cast<const void *>(load_msg), result);
  _exit(result);
}

}  // namespace

extern "C" {

pid_t load_perm_map(const char *load_msg) {
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper:load_perm_map entry load_msg=%p", static_cast<const void *>(load_msg));
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:unable to fork to create new perm map, code=%d (%s)", KALVOR_MESSENGER_NAME, err,
               strerror(err));
    return -1;
  }
  if (pid > 0) return pid;
  // Only the child gets here, with its own copy of load_msg, so the messenger may reuse its buffer
  // at once.
  run_loader(load_msg);
}

void cleanup_messenger(void) {
  destroy_perm_map();
  unlink(KALVOR_MESSENGER_LOAD_PIDFILE);
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD cleanup_messenger executed not listening to permap updates.");
}

void shutdown_messenger(int signum) {
  KV_LOG_ERR("SWEEPER shutdown_messenger\n");
  if (g_building_shmid != -1) shmctl(g_building_shmid, IPC_RMID, nullptr);
  cleanup_messenger();
  closelog();
  // SIGUSR2 ends the process with status 0, every other signal routed here with status 1.
  if (signum == SIGUSR2) {
    remove_pidfile_logged(false);
    _exit(0);
  }
  KV_LOG_ERR("SWEEPER sweeper:%s:exiting\n", KALVOR_MESSENGER_NAME);
  KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD sweeper_%s: signum=%d exiting.", KALVOR_MESSENGER_NAME, signum);
  _exit(1);
}

}  // extern "C"
