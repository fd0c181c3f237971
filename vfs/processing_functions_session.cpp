// Connection start and end, the status checks (stat, lstat, chdir, statvfs) and file times.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "processing_functions_internal.hpp"
#include "session_internal.hpp"

using kv::proc::fail;
using kv::proc::is_reserved;

extern "C" {

// Sets up and tears down the state of one connection, and checks the calls that read status,
// change folder or set times. Connecting builds a fresh verdict cache and resets the group map;
// disconnecting drops the cache, flushes the buffered events and frees the group list. In between,
// the status checks ask for a verdict and then raise permissions for the real call. The time
// functions skip the verdict and go straight to raising permissions.
int connect_preprocess(const char *user_name, kv_connection_private_data_t *priv, int audit_enabled,
                       int *num_connected_users) {
  if (!priv) return fail(EINVAL);
  destroy_tlb(&priv->vfs_table_cache);
  init_tlb(&priv->vfs_table_cache);
  // A failure here ends the connect before the user is counted, so *num_connected_users covers
  // connections that got through.
  if (init_perm_map_semaphore() != 0) {
    KV_LOG_DBG(0, "init_perm_map_semaphore FAILED \n");
    return -1;
  }
  if (audit_enabled) {
    KV_LOG_DBG(1, "audit is enabled\n");
    init_audit_buffer();
  } else {
    KV_LOG_DBG(1, "audit is disabled\n");
  }
  if (num_connected_users) ++*num_connected_users;
  KV_LOG_DBG(3, "%s: user=%s\n", __func__, user_name ? user_name : "NULL");
  reset_groupmap(priv);
  return 0;
}

void disconnect_preprocess(kv_connection_private_data_t *priv, int audit_enabled) {
  if (!priv) return;
  destroy_tlb(&priv->vfs_table_cache);
  // A failed flush is logged and the teardown goes on, so the audit buffer and the group list are
  // still dealt with.
  if (flush_staging_buffer(FB_CTX_DISCON) == -1)
    KV_LOG_DBG(0, "FSB in Disconnect ctx for pid:(%d), user:(%s), uid:(%d), ret_val:(%d)",
               static_cast<int>(getpid()), priv->user_name_as_passed_in ? priv->user_name_as_passed_in : "NULL",
               static_cast<int>(priv->refresh_creds.euid), -1);
  if (audit_enabled) flush_audit_buffer();
  // The record goes with the connection; the group list is the library's to free.
  std::free(priv->groupmap.gids);
  // With the pointer NULL and the count 0, a second disconnect frees nothing twice, and is_admin
  // finds no groups in this record.
  priv->groupmap.gids = nullptr;
  priv->groupmap.num_sup_gids = 0;
}

int stat_preprocess(kv_connection_private_data_t *priv, const char *base_name, const char *connectpath,
                    kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  unsigned long fresh = 0;
  kv::session::refresh_credentials(priv, &fresh);
  // The watch just read stands for the persisted map's presence in this check only.
  const kv::session::FreshWatch watched(fresh);
  if (!base_name) {
    KV_LOG_DBG(0, "%s: base_name null\n", __func__);
    return fail(ENOMEM);
  }
  const e_vfs_enforce_perms_t v = check_perms(connectpath, base_name, FSOP_STAT, priv, 0);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(3, "%s: EPERM for %s verdict=%d\n", __func__, base_name, static_cast<int>(v));
    return fail(EPERM);
  }
  // Without a record to save the identity in, nobody could give it back: such a call asks for the
  // check alone and keeps its identity. The module reads as the user after it (a status read or a
  // path-only open gives root's answer to the user too unless the kernel refuses the user) and
  // switches only after a refusal.
  if (!perm_ctx) return 0;
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Could not switch to root for stat operation for nlpath=%s\n", base_name);
    return fail(EPERM);
  }
  return 0;
}

int lstat_preprocess(const char *connectpath, const char *base_name, kv_perm_ctx_t **perm_ctx,
                     kv_connection_private_data_t *priv) {
  if (!priv) return fail(EINVAL);
  char *full = base_name ? get_full_path(connectpath, base_name) : nullptr;
  // A missing base_name and a failed allocation end in the same ENOMEM.
  if (!full) return fail(ENOMEM);
  const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full, FSOP_LSTAT, priv, nullptr);
  // The path has served its purpose once the verdict is known. Freeing it here covers the ways out
  // below, which log base_name instead.
  std::free(full);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(3, "%s: EACCES for %s verdict=%d\n", __func__, base_name, static_cast<int>(v));
    return fail(EACCES);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Could not switch to root for lstat operation, base_name=%s\n", base_name);
    return fail(EACCES);
  }
  return 0;
}

int chdir_preprocess(const char *path, const char *connectpath, kv_connection_private_data_t *priv,
                     kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  if (!path || !connectpath) return fail(ENOMEM);
  // The path is built for the verdict alone, so the reserved user skips both and goes on to
  // raising permissions.
  if (!is_reserved(priv)) {
    char *checked = nullptr;
    // "/" stands for the share root. With the share at "/share", both "/" and "/share" check
    // "/share", "/share/docs" is checked unchanged, and "docs" goes through get_full_path.
    if (std::strcmp(path, connectpath) == 0 || std::strcmp(path, "/") == 0)
      checked = strdup(connectpath);
    else if (path[0] == '/')
      // smbd names the folder absolutely: check it as it is (outside the share it is refused).
      checked = strdup(path);
    else
      checked = get_full_path(connectpath, path);
    if (!checked) return fail(ENOMEM);
    const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, checked, FSOP_CHDIR, priv, nullptr);
    if (v != KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(3, "%s: EACCES for %s verdict=%d\n", __func__, checked, static_cast<int>(v));
      std::free(checked);
      return fail(EACCES);
    }
    std::free(checked);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Cannot elevate to root privileges to enforce chdir");
    return fail(EACCES);
  }
  return 0;
}

// Same course as lstat_preprocess, with FSOP_STATVFS as the right asked for.
int statvfs_preprocess(const char *connectpath, const char *path, kv_connection_private_data_t *priv,
                       kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  char *full = path ? get_full_path(connectpath, path) : nullptr;
  if (!full) return fail(ENOMEM);
  const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full, FSOP_STATVFS, priv, nullptr);
  std::free(full);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(3, "%s: EACCES for %s verdict=%d\n", __func__, path, static_cast<int>(v));
    return fail(EACCES);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Cannot elevate to root privileges to enforce statvfs, path=%s\n", path);
    return fail(EACCES);
  }
  return 0;
}

// Folder times are not checked and not reported.
void ntimes_dir_preprocess(kv_perm_ctx_t **perm_ctx, const char *base_name) {
  if (!raise_permissions(perm_ctx))
    KV_LOG_DBG(0, "Cannot elevate perms to enforce ntimes, smb_fname->base_name=%s\n", base_name ? base_name : "NULL");
}

void ntimes_dir_postprocess(kv_perm_ctx_t *perm_ctx) {
  // Undoes what ntimes_dir_preprocess raised, so the two belong around the same call. A NULL
  // context means there is nothing to give back.
  if (perm_ctx) kalvor_vfs_unbecome_root(perm_ctx);
}

int ntimes_file_preprocess(char **full_path, const char *connectpath, const char *base_name,
                           kv_perm_ctx_t **perm_ctx) {
  // This tests the caller's slot, not the path. On success the slot holds a heap string that the
  // caller owns and can hand to ntimes_file_postprocess.
  if (!full_path) return fail(ENOMEM);
  *full_path = base_name ? get_full_path(connectpath, base_name) : nullptr;
  if (!*full_path) return fail(ENOMEM);
  if (!raise_permissions(perm_ctx))
    KV_LOG_DBG(0, "Cannot elevate perms to enforce ntimes, smb_fname->base_name=%s\n", base_name);
  return 0;
}

void ntimes_file_postprocess(const char *full_path, kv_connection_private_data_t *priv) {
  // New file times are reported with the same event type as a modification found at close, and the
  // file gets the modifying user's mark.
  kv::proc::emit_change(priv, full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                        full_path);
}

}  // extern "C"
