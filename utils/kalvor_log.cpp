/*
 * Formats a message behind its file, line and function and hands it to the installed sink, or to
 * syslog when there is none. The level is checked before any formatting, against the shared
 * parameter block.
 */
#include "kalvor_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kalvor_params.h"

namespace {
int g_ungated = 0;
kv_log_sink_fn g_sink = nullptr;
void *g_sink_ctx = nullptr;

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

extern "C" {

void kv_log_set_ungated(int ungated) { g_ungated = ungated; }

void kv_log_set_sink(kv_log_sink_fn sink, void *ctx) {
  g_sink = sink;
  g_sink_ctx = ctx;
}

int kv_log_debug_level(void) { return global_params ? global_params[PARAM_DEBUG_LEVEL].value.intval : -1; }

// Without a parameter block the debug level is -1, so only negative levels pass unless logging is
// ungated.
int kv_log_wanted(int level) { return level < 0 || g_ungated || kv_log_debug_level() >= level; }

void kv_log_write(int level, int priority, const char *file, int line, const char *func, const char *fmt, ...) {
  if (!kv_log_wanted(level)) return;
  if (priority == KV_PRIO_UTIL) priority = g_ungated ? LOG_ERR : LOG_INFO;

  char buf[4096];
  int n = std::snprintf(buf, sizeof buf, "%s:%d(%s) ", base_name(file), line, func);
  if (n < 0) return;
  // snprintf returns the length it wanted, so a prefix of 4096 or more would make the remaining
  // size wrap.
  if (static_cast<size_t>(n) < sizeof buf) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
  }
  if (g_sink) {
    g_sink(priority, buf, g_sink_ctx);
    return;
  }
  syslog(priority, "%s", buf);
}

}  // extern "C"
