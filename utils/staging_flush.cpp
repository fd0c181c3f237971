// Flushing the staging buffer into an event-store file.
//
// The records go to a temporary file in the staging directory, reach the disk (fdatasync), and
// only then get their "pending_" name, so the consumer never sees a partial file. Failures that may
// lose events or that show a corrupt buffer write the sync-off marker and end the process.
//
// A flusher may be killed at any step. So that every record still reaches exactly one "pending_"
// file, the segment's header names the temporary file while it is being written (the flush mark,
// see staging_internal.hpp), and emptying the segment is the commit point: a temporary file whose
// name is still the mark holds records the segment still has, one without it holds records only
// it has. The writer keeps an flock on its temporary file until the rename, so that start-up
// recovery can tell a live flush from a dead one.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_params.h"
#include "staging_internal.hpp"

namespace {

constexpr int k_max_retry = 3;  // a cause fails for good on the attempt made with i == 3

// State of one flush call.
struct flush_state {
  FB_CTX_T ctx;
  std::string dir;
  char *fname = nullptr;
  char tmpname[KV_DUMPFNAME_SIZE] = {};
  int fd = -1;
  bool sem_held = false;
  staging_buffer_t *buf = nullptr;
  FB_ERR_T err = FB_OK;
  char msg[1024] = {};

  void drop_temp() {
    if (fd >= 0) {
      if (sem_held && buf) kv::staging::clear_flush_mark(buf, tmpname);
      unlink(tmpname);
      close(fd);
      fd = -1;
    }
  }
  void release() {
    if (sem_held) {
      kv::staging::post_until_done();
      sem_held = false;
    }
  }
  // The attachment itself is the process's kept one (kv::staging::live_buffer).
  void detach() { buf = nullptr; }
  void drop_name() {
    std::free(fname);
    fname = nullptr;
  }
  // Ends an attempt that will be retried: nothing of it stays behind.
  void reset() {
    drop_temp();
    release();
    detach();
    drop_name();
  }
};

// abandoned: the wait for the lock was called off (a stop request); nothing was taken.
enum class step { done, retry, fail, abandoned };

step fail_with(flush_state &st, FB_ERR_T e, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
step fail_with(flush_state &st, FB_ERR_T e, const char *fmt, ...) {
  st.err = e;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(st.msg, sizeof st.msg, fmt, ap);
  va_end(ap);
  return step::fail;
}

// Takes the lock for one attempt.
step take_semaphore(flush_state &st, int i) {
  for (;;) {
    int e = 0;
    if (wait_eventstore_semaphore(&e) == 0) {
      st.sem_held = true;
      return step::done;
    }
    if (e == ECANCELED) return step::abandoned;
    KV_LOG_UTIL(0, "Failed to get the semaphore.\n");
    if (e == EINTR) continue;
    FB_ERR_T code = e == ENOENT ? FB_ERR_SEMAPHORE_NOT_FOUND : FB_ERR_SEMAPHORE_WAIT_FAILED;
    if ((st.ctx == FB_CTX_SWPR || st.ctx == FB_CTX_EVT) && (e == ENOENT || e == EIDRM)) {
      KV_LOG_UTIL(0, "Semaphore is removed.");
      return fail_with(st, code, "Failed to get the eventstore semaphore with err %d.", e);
    }
    if (i >= k_max_retry) return fail_with(st, code, "Failed to get the eventstore semaphore with err %d.", e);
    return step::retry;
  }
}

step attempt(flush_state &st, int i) {
  struct stat sb {};
  if (stat(st.dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return fail_with(st, FB_ERR_MISSING_STAGING_DIR, "missing staging directory %s\n", st.dir.c_str());

  int n = std::snprintf(st.tmpname, sizeof st.tmpname, "%s/kvtempXXXXXX", st.dir.c_str());
  st.fd = n > 0 && n < static_cast<int>(sizeof st.tmpname) ? mkostemp(st.tmpname, O_CLOEXEC) : -1;
  // Uncontended: the file is new. Held until the rename, it tells recovery the file is in use.
  if (st.fd >= 0) flock(st.fd, LOCK_EX);
  if (st.fd < 0) {
    int e = n > 0 && n < static_cast<int>(sizeof st.tmpname) ? errno : ENAMETOOLONG;
    if (i >= k_max_retry)
      return fail_with(st, FB_ERR_MKSTEMP_FAILED, "cannot openfile %s. errno = %d(%s)\n", st.tmpname, e, strerror(e));
    return step::retry;
  }

  step s = take_semaphore(st, i);
  if (s != step::done) return s;

  st.buf = kv::staging::live_buffer();
  if (!st.buf) {
    st.drop_temp();
    st.release();
    st.drop_name();
    if (st.ctx == FB_CTX_SWPR || i >= k_max_retry)
      return fail_with(st, FB_ERR_STAGING_BUFFER_UNAVAILABLE, "cannot access staging buffer.\n");
    return step::retry;
  }

  const uint32_t next = st.buf->next_offset;
  if (st.buf->num_records == 0 ||
      (st.ctx == FB_CTX_EVT && static_cast<int64_t>(next) < static_cast<int64_t>(get_write_thrsh()))) {
    st.reset();
    return step::done;
  }

  // Named under the lock: names then sort in the order in which the flushes took the records.
  st.fname = get_dumpfname(st.dir.c_str());
  if (!st.fname) {
    if (i >= k_max_retry) return fail_with(st, FB_ERR_GET_DUMPFNAME_FAILED, "Failed to get the dumpfname ");
    return step::retry;
  }

  const int size = kv::staging::configured_size();
  if (static_cast<int64_t>(next) > size || next < KV_STAGING_HDR_SIZE)
    return fail_with(st, FB_ERR_STAGING_BUFFER_OVERFLOW, "Event buffer overflow detected buf->nxt_offset:%d, bufsz:%d\n",
                     static_cast<int>(next), size);

  // SysV segments get no fault-around: without this, the first write through a new attachment
  // takes one page fault per 4 KB of records. One call maps them all (and writable, for the
  // re-initialisation); on a kept attachment it finds them mapped.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  madvise(st.buf, (next + page - 1) / page * page, MADV_POPULATE_WRITE);

  // A flush that died after setting its mark left a temporary file the segment still covers.
  kv::staging::drop_dead_flush(st.buf, st.dir.c_str());
  kv::staging::set_flush_mark(st.buf, st.tmpname);

  const size_t len = next - KV_STAGING_HDR_SIZE;
  ssize_t written = write_all(st.fd, st.buf->data, len);
  if (written != static_cast<ssize_t>(len)) {
    int e = errno;
    if (i >= k_max_retry) {
      st.drop_temp();
      st.release();
      return fail_with(st, FB_ERR_BUFFER_WRITE_FAILED,
                       "staging buffer write failed sizewr = %d size = %d. errno = %d(%s)\n", static_cast<int>(written),
                       static_cast<int>(len), e, strerror(e));
    }
    KV_LOG_UTIL(0, "staging buffer could not finish write, perhaps interrupted by a signal. retrying errno = %d(%s)\n",
                e, strerror(e));
    st.reset();
    return step::retry;
  }

  int rc;
  while ((rc = fdatasync(st.fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int e = errno;
    st.drop_temp();
    st.release();
    return fail_with(st, FB_ERR_FDATASYNC_FAILED, "staging buffer fdatasync error. errno = %d(%s)\n", e, strerror(e));
  }
  // Empty again (which also clears the mark); above next_offset the segment is already zero.
  std::memset(st.buf, 0, next);
  st.buf->next_offset = KV_STAGING_HDR_SIZE;
  st.release();

  if (rename(st.tmpname, st.fname) != 0) {
    int e = errno;
    unlink(st.tmpname);
    close(st.fd);
    st.fd = -1;
    return fail_with(st, FB_ERR_RENAME_FAILED, "cannot rename %s to %s. errno = %d(%s)\n", st.tmpname, st.fname, e,
                     strerror(e));
  }
  close(st.fd);
  st.fd = -1;
  st.detach();
  st.drop_name();
  return step::done;
}

int flush(FB_CTX_T ctx) {
  flush_state st;
  st.ctx = ctx;
  st.dir = kv_param_str(PARAM_STAGING_DIR);
  for (int i = 0;; ++i) {
    step s = attempt(st, i);
    if (s == step::done) return 1;
    if (s == step::abandoned) {
      KV_LOG_UTIL(0, "FSB: flush abandoned in ctx %s: the staging lock was not released in time\n", kv_fbctx2str(ctx));
      st.reset();
      errno = ECANCELED;
      return -1;
    }
    if (s == step::fail) break;
    st.reset();
  }
  KV_LOG_UTIL(0, "FSB: %s in ctx %s", st.msg, kv_fbctx2str(ctx));
  st.release();
  if (fb_err_disp(ctx, st.err)) {
    KV_LOG_UTIL(0, "Writing sync.off file.\n");
    st.drop_temp();
    write_sync_off();
    kv::staging::end_process();
  }
  if (ctx == FB_CTX_DISCON)
    kv_log_write(4, LOG_INFO, __FILE__, __LINE__, __func__, "FSB - Disconnect buffer unavailability\n");
  else
    KV_LOG_UTIL(0, "FSB - Unknown context\n");
  st.reset();
  return -1;
}

}  // namespace

extern "C" {

const char *kv_fbctx2str(FB_CTX_T ctx) {
  switch (ctx) {
    case FB_CTX_SWPR:
      return "Sweeper";
    case FB_CTX_DISCON:
      return "Disconnect";
    case FB_CTX_EVT:
      return "Event";
    default:
      return "Invalid ctx";
  }
}

int fb_err_disp(FB_CTX_T ctx, FB_ERR_T err) {
  if (err == FB_OK) return 0;
  switch (ctx) {
    case FB_CTX_SWPR:
    case FB_CTX_EVT:
      return 1;
    case FB_CTX_DISCON:
      // Only where records may already be lost or the buffer is corrupt.
      return err >= FB_ERR_STAGING_BUFFER_OVERFLOW && err <= FB_ERR_RENAME_FAILED;
    default:
      return 0;
  }
}

int flush_staging_buffer(FB_CTX_T ctx) {
  if (kv_staging_get_role() != KV_STAGING_ROLE_LIBRARY) return flush(ctx);
  // Session processes act for a user; the staging directory is root's.
  kv::RootScope root;
  if (!root.ok()) {
    KV_LOG_UTIL(0, "%s", kv_root_err_text(root.error()));
    return -1;
  }
  return flush(ctx);
}

}  // extern "C"
