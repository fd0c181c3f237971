// Switching to root and back around work that needs it, and complete writes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_staging.h"

#include "kv_thread_ids.hpp"

using kv::ids::thread_setresuid;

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
  kv_perm_ctx_t *ctx = *pctx;
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0) {
    KV_LOG_UTIL(0, "getresuid failed. Cannot change to root\n");
    return -1;
  }
  ctx->real_uid = r;
  ctx->effective_uid = e;
  ctx->saved_uid = s;
  if (e == 0) return 0;
  gid_t rg, eg, sg;
  if (getresgid(&rg, &eg, &sg) != 0) {
    KV_LOG_UTIL(0, "getresgid failed. Cannot change to root\n");
    return -1;
  }
  ctx->real_gid = rg;
  ctx->effective_gid = eg;
  ctx->saved_gid = sg;
  if (thread_setresuid(0, 0, static_cast<uid_t>(-1)) != 0) {
    KV_LOG_UTIL(0, "setresuid failed. Cannot change to root\n");
    return -1;
  }
  return 0;
}

int kalvor_unbecome_root(kv_perm_ctx_t *ctx) {
  if (!ctx) {
    KV_LOG_UTIL(0, "No permission context\n");
    return -1;
  }
  if (thread_setresuid(ctx->real_uid, ctx->effective_uid, ctx->saved_uid) != 0) {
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
