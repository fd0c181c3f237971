/* The permission log: one line per permission-map load outcome, for the operator and support
 * tools. Each line is "<seconds>,<ctime text>,<severity>,<message>,<reason>\n", appended with
 * one write so that lines of concurrent processes never mix. */
#ifndef KALVOR_PERM_LOG_H
#define KALVOR_PERM_LOG_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KALVOR_PERM_LOG_PATH "/var/log/kalvor_perms.log"

typedef enum sweeper_logmsg_sev {
  SWEEPER_LOGSEV_OK = 0,
  SWEEPER_LOGSEV_INFO = 1,
  SWEEPER_LOGSEV_WARN = 2,
  SWEEPER_LOGSEV_ERR = 3,
  SWEEPER_LOGSEV_CRIT = 4,
  SWEEPER_LOGSEV_FATAL = 5
} e_sweeper_logmsg_sev_t;

enum log_msg_indx {
  PERMISSION_MAP_SUCCESS = 0,
  MISSING_JSON_FILES = 1,
  CORRUPTED_PERMISSION_MAP = 2,
  OUT_OF_MEMORY = 3,
  CONFIG_FILE_ERROR = 4,
  CANNOT_READ_JSON_FILE = 5,
  CANNOT_UNLINK_JSON_FILES = 6
};

typedef struct sweeper_log {
  FILE *fp;
} sweeper_log_t;

/* Appends one line to KALVOR_PERM_LOG_PATH; failures are logged, never returned. */
KV_API void log_perm_error(const char *msg, int indx, e_sweeper_logmsg_sev_t sev);

/* New handle with `fname` opened for appending (created when missing), or NULL. */
KV_API sweeper_log_t *open_sweeper_log(const char *fname);

/* Formats one line into *msgbuf, allocating it when *msgbuf is NULL and resizing it otherwise;
 * *msglen is the line's length. 0, or -1 (nothing allocated is left behind in *msgbuf). */
KV_API int create_sweeperlog_msg(e_sweeper_logmsg_sev_t sev, const char *msg, int indx, char **msgbuf,
                                 size_t *msglen);

/* Appends `msglen` bytes of `msg` with one write. 0 when written, -1 otherwise. */
KV_API int write_sweeper_log(sweeper_log_t *log, size_t msglen, const char *msg);

/* Closes the stream; the caller frees the handle. */
KV_API void close_sweeper_log(sweeper_log_t *log);

/* Tests: the clock that stamps the lines (NULL restores time()). */
void kv_sweeper_log_set_clock(time_t (*now)(void));

KV_EXTERN_C_END

#endif
