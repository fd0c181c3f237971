/* Syslog logging of the C components.
 *
 * Every line starts with "<file>:<line>(<function>) ". Three kinds of message:
 *  - KV_LOG_ERR: the daemon's own messages, LOG_ERR, never gated;
 *  - KV_LOG_DBG(level, ...): library and permission-map messages, LOG_INFO, written only when the
 *    parameter block's debug level is at least `level` (a missing level, -1, silences them);
 *  - KV_LOG_UTIL(level, ...): shared utilities; gated like KV_LOG_DBG inside the library, but in a
 *    process that called kv_log_set_ungated(1) (the daemon) written without the check at LOG_ERR.
 */
#ifndef KALVOR_LOG_H
#define KALVOR_LOG_H

#include <syslog.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

/* Marker priority: LOG_INFO when gated, LOG_ERR in an ungated process. */
#define KV_PRIO_UTIL (-1)

KV_API void kv_log_write(int level, int priority, const char *file, int line, const char *func,
                         const char *fmt, ...) __attribute__((format(printf, 6, 7)));

/* Daemon-style process: leveled messages are written whatever the debug level. */
KV_API void kv_log_set_ungated(int ungated);

/* Current debug level from the parameter block, -1 when no block is attached. */
KV_API int kv_log_debug_level(void);

/* Whether a message of `level` is written now. The macros below ask it before they evaluate
 * their arguments: a silenced message must not cost its arguments' calls (process and user ids
 * on the enforcement path). */
KV_API int kv_log_wanted(int level);

/* Tests: send complete lines (prefix included) to a sink instead of syslog; NULL restores syslog. */
typedef void (*kv_log_sink_fn)(int priority, const char *line, void *ctx);
KV_API void kv_log_set_sink(kv_log_sink_fn sink, void *ctx);

KV_EXTERN_C_END

#define KV_LOG_ERR(...) kv_log_write(-1, LOG_ERR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define KV_LOG_DBG(level, ...) \
  (kv_log_wanted(level) ? kv_log_write((level), LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__) : (void)0)
#define KV_LOG_UTIL(level, ...) \
  (kv_log_wanted(level) ? kv_log_write((level), KV_PRIO_UTIL, __FILE__, __LINE__, __func__, __VA_ARGS__) : (void)0)

#endif
