// The exported switch to root and back over a heap context (a face of kalvor_identity.h), and
// complete writes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_staging.h"

extern "C" {

int kalvor_become_root(kv_perm_ctx_t **pctx) {
  if (!pctx) return -1;
  if (!*pctx) {
    *pctx = static_cast<kv_perm_ctx_t *>(std::calloc(1, sizeof(kv_perm_ctx_t)));
    if (!*pctx) {
      KV_LOG_UTIL(0, "Cannot allocate memory\n");
      return -1;
    }
  }
  kv_identity_t saved;
  const int rc = kv_root_enter(&saved, KV_ROOT_USER);
  if (rc != 0) {
    KV_LOG_UTIL(0, "%s", kv_root_err_text(rc));
    return -1;
  }
  kv_perm_ctx_t *ctx = *pctx;
  ctx->real_uid = saved.ruid;
  ctx->effective_uid = saved.euid;
  ctx->saved_uid = saved.suid;
  if (saved.euid == 0) return 0;  // already root: only the user ids are recorded
  ctx->real_gid = saved.rgid;
  ctx->effective_gid = saved.egid;
  ctx->saved_gid = saved.sgid;
  return 0;
}

int kalvor_unbecome_root(kv_perm_ctx_t *ctx) {
  if (!ctx) {
    KV_LOG_UTIL(0, "No permission context\n");
    return -1;
  }
  // The recorded user ids come back whether or not the switch changed them.
  kv_identity_t saved{};
  saved.ruid = ctx->real_uid;
  saved.euid = ctx->effective_uid;
  saved.suid = ctx->saved_uid;
  saved.switched = KV_ROOT_SWITCHED_USER;
  if (kv_root_leave(&saved) != 0) {
    KV_LOG_UTIL(0, "Could not switch uids\n");
    return -1;
  }
  return 0;
}

ssize_t write_all(int fd, const void *buf, size_t len) {
  const auto *p = static_cast<const unsigned char *>(buf);
  size_t left = len;
  while (left > 0) {
    ssize_t n = write(fd, p + (len - left), left);
    if (n <= 0) {
      int err = n == 0 ? EIO : errno;  // a write that takes nothing would loop for ever
      KV_LOG_UTIL(0, "Failed to write to fd. nwritten=%d, nleft=%d, size=%d, errno=%d(%s)\n", static_cast<int>(n),
                  static_cast<int>(left), static_cast<int>(len), err, strerror(err));
      errno = err;
      return -1;
    }
    left -= static_cast<size_t>(n);
    if (left > 0)
      KV_LOG_UTIL(0, "Short write nwritten=%d, nleft=%d, size=%d\n", static_cast<int>(n), static_cast<int>(left),
                  static_cast<int>(len));
  }
  return static_cast<ssize_t>(len);
}

}  // extern "C"
