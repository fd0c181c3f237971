// Turning the program into a daemon: lock file, start-up pipe, fork, pid file and directories.
#pragma once

#include <sys/types.h>

#define SWEEPER_IDENT "kalvor_sweeper"
#define SWEEPER_LOCK_PATH "/var/lock/subsys/kalvor_sweeper"
#define SWEEPER_PID_PATH "/var/run/kalvor_sweeper.pid"
#define SWEEPER_STARTUP_TIMEOUT_S 20

// Logs a fatal failure as the daemon always has: once as given, once more marked for the
// permission-map log readers. FMT is the text after "SWEEPER ".
#define SWEEPER_LOG_FATAL(fmt, ...)                                                    \
  do {                                                                                 \
    KV_LOG_ERR("SWEEPER " fmt __VA_OPT__(, ) __VA_ARGS__);                             \
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD " fmt " exiting." __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// What daemonize returns in both processes: fork's result and the two ends of the start-up pipe.
struct daemon_info {
  int pid;
  int read_fd;
  int write_fd;
};

daemon_info daemonize(const char *lock_path);
int read_with_timeout(int fd, void *buf, size_t size, int timeout_s);
int create_pidfile(const char *path);
int remove_pidfile(const char *path);
void create_dump_directory(const char *path);
#include <csignal>

// Handler of SIGCHLD, SIGUSR1 and SIGALRM installed before the fork; it only records the signal.
void child_handler(int sig);
// The last signal child_handler recorded (0: none).
extern volatile sig_atomic_t g_child_signal;
// Logs and ends the process as the recorded signal asks; returns when none was recorded.
void finish_child_signal();
