/* The messenger: the daemon's child that keeps the permission map current. It listens on a
 * local stream socket for load requests, runs one loader process at a time (keeping at most one
 * request waiting, a later one replacing it), and loads the persisted map when it starts.
 * The messages are in sweeper_msg_wire.h. */
#ifndef SWEEPER_MSG_H
#define SWEEPER_MSG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALVOR_MESSENGER_LOAD_PIDFILE "/var/run/kalvor_messenger_load.pid"

/* Forks the messenger; returns at once in the daemon (ends it with status 1 if the fork fails). */
void start_messenger(void);
/* In the daemon: ends the messenger (SIGTERM, its orderly stop) and waits for it. */
void stop_messenger(void);
/* Creates, binds (socket file for root only) and listens; the listening descriptor or -1. A socket
 * file left behind is replaced only when nothing listens on it. */
int open_local_socket_in(const char *path);
/* Connects to the messenger; the descriptor or -1. */
int open_local_socket_out(const char *path);
/* Reads one message (until end of file or buflen - 1 bytes), closes the connection and returns
 * buf when the byte count equals the message's size field; NULL otherwise. buf[buflen - 1] is
 * always zero. */
char *read_message(int fd, char *buf, size_t buflen);
/* Forks a loader for a request (a KALVOR_MAX_SWEEPER_MESSAGE_SIZE-byte copy) or, with NULL,
 * for the start-up load. The loader's pid, or -1. */
pid_t load_perm_map(const char *load_msg);
/* Signal handler of the messenger and the loader. */
void shutdown_messenger(int signum);
/* Removes the map semaphore set and the loader pid file. */
void cleanup_messenger(void);

#ifdef __cplusplus
}
#endif

#endif
