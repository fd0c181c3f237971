// Small helpers the module binds: path joining, the switches to root and back around the real
// operation, and the recognition of computer accounts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_session.h"
#include "kalvor_staging.h"
#include "kalvor_vfs.h"

extern "C" {

// The caller frees the result. No slash is merged: "/a/" and "b" give "/a//b".
char *get_full_path(const char *folder, const char *path) {
  if (!folder || !path) {
    KV_LOG_DBG(0, "dirname (%s) or basename (%s) is NULL\n", folder ? folder : "NULL", path ? path : "NULL");
    return nullptr;
  }
  const size_t a = std::strlen(folder), b = std::strlen(path);
  // Two extra bytes hold the slash and the terminating zero, which calloc supplies: "/a" and "b"
  // need 2 + 1 + 2 = 5.
  char *out = static_cast<char *>(std::calloc(a + b + 2, 1));
  if (!out) {
    const int err = errno;
    KV_LOG_DBG(0, "calloc failed. errno = %d(%s)\n", err, strerror(err));
    return nullptr;
  }
  std::memcpy(out, folder, a);
  out[a] = '/';
  std::memcpy(out + a + 1, path, b);
  return out;
}

// A non-null result must go to kalvor_vfs_unbecome_root once, which restores the identity and
// frees it.
kv_perm_ctx_t *kalvor_vfs_become_root(void) {
  auto *ctx = static_cast<kv_perm_ctx_t *>(std::calloc(1, sizeof(kv_perm_ctx_t)));
  if (!ctx) {
    KV_LOG_DBG(0, "Could not allocate memory for permission context\n");
    return nullptr;
  }
  if (kalvor_become_root(&ctx) != 0) {
    KV_LOG_DBG(0, "Could not switch to root\n");
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

// The context is freed even when switching back fails, so it must not be used again whatever is
// returned.
int kalvor_vfs_unbecome_root(kv_perm_ctx_t *perm_ctx) {
  if (!perm_ctx) return -1;
  const int rc = kalvor_unbecome_root(perm_ctx);
  std::free(perm_ctx);
  return rc;
}

int raise_permissions(kv_perm_ctx_t **out) {
  // Already root: *out is left untouched, so callers should set it to null beforehand; passing
  // that null to kalvor_vfs_unbecome_root just returns -1.
  if (geteuid() == 0) return 1;
  kv_perm_ctx_t *ctx = kalvor_vfs_become_root();
  if (out) *out = ctx;
  if (!ctx) {
    // Set last, as the logging and free before it may change errno.
    errno = EACCES;
    return 0;
  }
  if (!out) {
    // Nobody could restore the identity later: do not stay root.
    kalvor_vfs_unbecome_root(ctx);
    errno = EACCES;
    return 0;
  }
  return 1;
}

int is_computer_name(const char *user_name) {
  if (!user_name || !*user_name) return 0;
  // The empty name was turned away above, so the index cannot wrap. "PC1$" gives 1, "PC$1" gives
  // 0.
  return user_name[std::strlen(user_name) - 1] == '$' ? 1 : 0;
}

int _check_if_special_user(const char *account_name) {
  // Null and empty names end here too, so the log line has a real string to print.
  if (!is_computer_name(account_name)) return 0;
  KV_LOG_DBG(3, "%s: account_name=%s is a computer acct\n", __func__, account_name);
  return 1;
}

}  // extern "C"
