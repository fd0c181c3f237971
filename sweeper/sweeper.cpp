// sweeper: owns the parameter block and the event staging buffer, flushes the buffer on a timer
// and stops in order on SIGUSR2.
//
// Signal handlers only set flags; the flush runs from the main loop with SIGALRM and SIGUSR2
// blocked, so it is never entered twice at once and a stop request during a flush is not lost.
#include <csignal>
#include <cstdlib>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_params.h"
#include "kalvor_staging.h"
#include "sweeper_config_check.h"
#include "sweeper_daemon.h"
#include "sweeper_msg.h"
#include "staging_internal.hpp"
#include "staging_recovery.hpp"

namespace {

volatile sig_atomic_t sweeper_shutdown = 0;
volatile sig_atomic_t flush_requested = 0;
const unsigned char success_flag = 0;

void sweeper_timer(int sig) {
  if (sig == SIGUSR2) sweeper_shutdown = 1;
  if (sig == SIGUSR2 || sig == SIGALRM) flush_requested = 1;
}

int run_daemon_parent(const daemon_info &d) {
  unsigned char byte = 1;
  if (read_with_timeout(d.read_fd, &byte, 1, SWEEPER_STARTUP_TIMEOUT_S) == -1 || byte != 0) {
    finish_child_signal();
    KV_LOG_ERR("Failed to wait event from child");
    return 1;
  }
  // The daemon reported: a signal now (its end, say) changes nothing of that.
  KV_LOG_ERR("Got success flag from child process, will exit.");
  return 0;
}

void start_timer(int period) {
  struct itimerval it {};
  it.it_value.tv_sec = period;
  it.it_interval.tv_sec = period;
  // A negative period (key missing) is refused by the kernel: then no timer runs, as with 0.
  setitimer(ITIMER_REAL, &it, nullptr);
}

// SIGALRM and SIGUSR2 run sweeper_timer but stay blocked outside the wait; gives the mask to
// wait with. Done before the start-up byte is sent: a stop requested the moment the daemon parent
// has reported success must find the handler, not the default action.
sigset_t install_handlers() {
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGALRM);
  sigdelset(&waitmask, SIGUSR2);
  sigdelset(&waitmask, SIGUSR1);
  struct sigaction sa {};
  sa.sa_handler = sweeper_timer;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  return waitmask;
}

// Called between the bounded waits for the staging lock: a stop request (delivered or still
// blocked during a flush) calls the wait off.
bool stop_requested() {
  sigset_t pending;
  return sweeper_shutdown || (sigpending(&pending) == 0 && sigismember(&pending, SIGUSR2));
}

// Returns false when the last flush could not take the staging lock: its records are still in
// the segment, which must then stay for the next start.
bool wait_and_flush(const sigset_t &waitmask) {
  start_timer(kv_param_int(PARAM_FLUSH_PERIOD));
  for (;;) {
    while (!flush_requested && !g_child_signal) sigsuspend(&waitmask);
    finish_child_signal();  // SIGUSR1: end at once, without clean-up
    flush_requested = 0;
    bool flushed = true;
    if (kv_param_int(PARAM_DISABLE_SWEEPER_FLUSH) == 0) flushed = flush_staging_buffer(FB_CTX_SWPR) == 1;
    if (sweeper_shutdown) return flushed;
  }
}

int run_daemon(const daemon_info &d) {
  remove_pidfile(SWEEPER_PID_PATH);
  if (create_config_buffer() < 0) {
    SWEEPER_LOG_FATAL("sweeper:Cannot create config buffer, perhaps another sweeper is running?");
    exit(1);
  }
  read_config_file();
  // Settings that can never work stop the start here, before anything is created or forked.
  const auto problems = kv::sweeper::config_problems(kv::sweeper::current_config_facts());
  for (const auto &p : problems) SWEEPER_LOG_FATAL("sweeper:configuration refused: %s", p.c_str());
  if (!problems.empty()) exit(1);
  start_messenger();
  // The directories come first: what an earlier run left in the segment or in temporary files is
  // written out before this run serves anyone.
  create_dump_directory(kv_param_str(PARAM_STAGING_DIR));
  create_dump_directory(kv_param_str(PARAM_AUDITING_DIR));
  kv::staging::set_wait_policy(stop_requested, true);
  if (kv::staging::prepare_at_start(kv_param_str(PARAM_STAGING_DIR)) == -1) {
    KV_LOG_ERR("Sweeper: Staging buffer creation failed.");
    return -1;
  }
  if (create_pidfile(SWEEPER_PID_PATH) != 0) {
    SWEEPER_LOG_FATAL("sweeper:Cannot create pidfile %s, will exit", SWEEPER_PID_PATH);
    exit(1);
  }
  const sigset_t waitmask = install_handlers();
  if (write(d.write_fd, &success_flag, 1) == -1) {
    KV_LOG_ERR("Failed to send event to parent process, exit..");
    exit(1);
  }
  KV_LOG_ERR("Sent success flag to a descriptor");
  close(d.write_fd);

  const bool flushed = wait_and_flush(waitmask);

  KV_LOG_ERR("SWEEPER sweeper:sweeper was asked to shutdown");
  stop_messenger();
  detach_config_buffer();
  if (flushed) {
    destroy_eventstore_staging_buffer_semaphore();
    remove_staging_buffers();
  } else {
    KV_LOG_ERR("SWEEPER sweeper:staging segment kept with its records for the next start");
  }
  remove_pidfile(SWEEPER_PID_PATH);
  KV_LOG_ERR("SWEEPER sweeper:sweeper terminated\n");
  closelog();
  return 0;
}

}  // namespace

int main(int, char **) {
  openlog(SWEEPER_IDENT, LOG_PID, LOG_LOCAL5);
  kv_log_set_ungated(1);
  // Checked before anything is created: a daemon started by init itself has no start script.
  if (getppid() == 1) {
    KV_LOG_ERR("Parent pid of sweeper process == 1, no need to continue work. Will exit..");
    return 1;
  }
  daemon_info d = daemonize(SWEEPER_LOCK_PATH);
  if (d.pid > 0) return run_daemon_parent(d);
  return run_daemon(d);
}
