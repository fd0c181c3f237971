// The permission log: opened, appended to with one write, and closed for every line.
#include "kalvor_perm_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_log.h"

namespace {
// Null selects the system clock. It is read and written without a lock, so a replacement belongs
// in place before threads start logging.
time_t (*g_clock)(void) = nullptr;

time_t now_seconds() { return g_clock ? g_clock() : time(nullptr); }
}  // namespace

extern "C" {

void kv_sweeper_log_set_clock(time_t (*now)(void)) { g_clock = now; }

// The caller owns the handle: close_sweeper_log closes the stream only, and free() must follow, as
// log_perm_error does.
sweeper_log_t *open_sweeper_log(const char *fname) {
  if (!fname) {
    KV_LOG_UTIL(0, "sweeper: No file given for sweeper log file\n");
    return nullptr;
  }
  auto *log = static_cast<sweeper_log_t *>(std::calloc(1, sizeof(sweeper_log_t)));
  if (!log) {
    KV_LOG_UTIL(0, "sweeper: Cannot create log file handle. No memory\n");
    return nullptr;
  }
  log->fp = std::fopen(fname, "ae");
  if (!log->fp) {
    // errno is copied first because the logging call may change it.
    int err = errno;
    KV_LOG_UTIL(0, "sweeper: Cannot create log file %s. Error: %s\n", fname, std::strerror(err));
    std::free(log);
    return nullptr;
  }
  return log;
}

// *msgbuf must be null or a malloc'd block, since it is resized in place and may move. On success
// *msglen leaves out the terminating zero.
int create_sweeperlog_msg(e_sweeper_logmsg_sev_t sev, const char *msg, int indx, char **msgbuf, size_t *msglen) {
  if (!msgbuf || !msglen || !msg) return -1;
  time_t now = now_seconds();
  char when[64] = "";
  if (ctime_r(&now, when)) {
    size_t n = std::strlen(when);
    if (n > 0 && when[n - 1] == '\n') when[n - 1] = '\0';
  }
  // The 32 spare bytes hold four commas, the newline, the zero byte and three numbers. A ten-digit
  // time leaves 16 characters for sev and indx.
  size_t size = std::strlen(when) + std::strlen(msg) + 32;
  char *buf = static_cast<char *>(std::realloc(*msgbuf, size));
  if (!buf) {
    KV_LOG_UTIL(0, "sweeper: Cannot allocate memory for sweeper log buffer\n");
    // A failed realloc keeps the old block, so it is released here and the caller's pointer
    // cleared.
    std::free(*msgbuf);
    *msgbuf = nullptr;
    return -1;
  }
  *msgbuf = buf;
  std::memset(buf, 0, size);
  // A line longer than the buffer is cut; the buffer always ends in a zero byte.
  std::snprintf(buf, size, "%lu,%s,%d,%s,%d\n", static_cast<unsigned long>(now), when, static_cast<int>(sev), msg,
                indx);
  *msglen = std::strlen(buf);
  return 0;
}

int write_sweeper_log(sweeper_log_t *log, size_t msglen, const char *msg) {
  if (!log) {
    KV_LOG_UTIL(0, "sweeper: Null log handle\n");
    return -1;
  }
  if (!log->fp) {
    KV_LOG_UTIL(0, "sweeper: Null log file pointer in handle\n");
    return -1;
  }
  if (msglen == 0) {
    KV_LOG_UTIL(0, "Message len is zero. Nothing to write\n");
    return -1;
  }
  if (!msg) {
    KV_LOG_UTIL(0, "sweeper: Null message. Nothing to write\n");
    return -1;
  }
  // One write() on the O_APPEND descriptor keeps each line whole among concurrent writers.
  ssize_t n;
  do {
    n = ::write(fileno(log->fp), msg, msglen);
  } while (n < 0 && errno == EINTR);
  // A short write is not resumed, as the remainder could land behind another writer's line.
  if (n < 0 || static_cast<size_t>(n) != msglen) {
    KV_LOG_UTIL(0, "sweeper: Write to log file failed %s\n", n < 0 ? std::strerror(errno) : "short write");
    return -1;
  }
  return 0;
}

void close_sweeper_log(sweeper_log_t *log) {
  if (log && log->fp) {
    std::fclose(log->fp);
    log->fp = nullptr;
  }
}

// Failures here are dropped, so callers cannot tell whether the line was written.
void log_perm_error(const char *msg, int indx, e_sweeper_logmsg_sev_t sev) {
  sweeper_log_t *log = open_sweeper_log(KALVOR_PERM_LOG_PATH);
  if (!log) return;
  char *line = nullptr;
  size_t len = 0;
  if (create_sweeperlog_msg(sev, msg, indx, &line, &len) == 0) write_sweeper_log(log, len, line);
  std::free(line);
  close_sweeper_log(log);
  std::free(log);
}

}  // extern "C"
