// Files: open and its audit record, close and the modification event, the SMB create of a file,
// unlink, and rename or move of files and folders.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "processing_functions_internal.hpp"

using kv::proc::fail;
using kv::proc::is_reserved;

namespace {

// Decides on opening, creating, renaming and unlinking files, and reports what was changed or
// read. The preprocess functions look at the object as root where they need its status, choose the
// operation to ask for, and get a verdict on it. Rename, unlink and SMB create then raise
// permissions for the real call, while open leaves its context NULL. Modification is reported at
// close, from a flag in a record that the connection or the caller holds. The number below is what
// open_preprocess returns for a missing name; it is positive, unlike the -1 of a refusal, and
// errno is left alone.
constexpr int kNoBaseName = 12;
// One byte more than readlink is allowed to fill, which keeps room for the final zero.
constexpr size_t kLinkBufSize = 4097;

// The object's status as root sees it; errno of the failure, 0 on success. Asked as the user
// first: a path walk gives the user and root the same answer unless the user is refused on the
// way (EACCES, EPERM), and only then is root needed. `raised`: root's answer was had.
int stat_as_root(const char *path, struct stat *st, bool *raised) {
  if (stat(path, st) == 0) {
    *raised = true;
    return 0;
  }
  if (errno != EACCES && errno != EPERM) {
    *raised = true;
    return errno;
  }
  kv::RootScope root;
  *raised = root.ok();
  if (!root.ok()) return EACCES;
  const int rc = stat(path, st);
  const int err = rc == 0 ? 0 : errno;
  root.leave();
  return err;
}

}  // namespace

extern "C" {

int open_preprocess(const char *connectpath, const char *base_name, e_open_mode_t *open_mode, e_fsop_type_t *op,
                    char **full_path, int *newly_created, int delete_on_folder, kv_connection_private_data_t *priv,
                    struct stat *sbuf, const char *remote_host, kv_perm_ctx_t **perm_ctx, int audit_enabled) {
  if (!priv || !open_mode || !op || !full_path || !newly_created) return fail(EINVAL);
  switch (*open_mode) {
    case OPENMODE_READ:
      *op = FSOP_OPEN_READ;
      break;
    case OPENMODE_WRITE:
      *op = FSOP_OPEN_WRITE;
      break;
    case OPENMODE_CREATE:
      *open_mode = OPENMODE_WRITE;
      *op = FSOP_CREATE;
      break;
    case OPENMODE_CHATTR:
      *open_mode = OPENMODE_WRITE;
      *op = FSOP_OPEN_CHATTR;
      break;
    default:
      KV_LOG_DBG(0, "%s: invalid open mode %d\n", __func__, static_cast<int>(*open_mode));
      return fail(EACCES);
  }
  if (!base_name) return kNoBaseName;
  if (!*full_path) {
    *full_path = get_full_path(connectpath, base_name);
    if (!*full_path) return fail(ENOMEM);
  }
  const char *full = *full_path;
  struct stat local {};
  struct stat *st = sbuf ? sbuf : &local;
  *newly_created = 0;

  // The status is read as root: the decision is the map's, not the file system's.
  bool raised = false;
  const int err = stat_as_root(full, st, &raised);
  // The enforcer takes the object's kind from this same reading instead of reading it again.
  const int kind = kv::proc::kind_of(err, *st);
  if (perm_ctx) *perm_ctx = nullptr;
  if (!raised) {
    KV_LOG_DBG(0, "%s:  Unable to become root to stat, full_path=%s\n", __func__, full);
    return fail(EACCES);
  }
  if (err != 0) {
    std::memset(st, 0, sizeof *st);  // no status: nothing below may take it for a regular file
    if (err == ENOENT) {
      *newly_created = 1;
      KV_LOG_DBG(3, "%s stat of full_path=%s failed with ENOENT.\n", __func__, full);
    } else {
      KV_LOG_DBG(3, "%s stat of full_path=%s failed: %s\n", __func__, full, strerror(err));
    }
  }

  if (delete_on_folder) {
    if (is_deleteable(base_name) == 0) {
      KV_LOG_DBG(10, "%s:  delete denied requested path=%p nlpath=%p\n", __func__, static_cast<const void *>(full),
                 static_cast<const void *>(base_name));
      return fail(EACCES);
    }
    if (!kv::proc::is_admin(&priv->groupmap) && std::strncmp(base_name, "Shared", 6) == 0 &&
        is_fixed_folder(full) == FIXED_FOLDER) {
      KV_LOG_DBG(0, "Fixed folder : delete not allowed for %s for non-admin users.\n", full);
      return fail(EACCES);
    }
  }
  if (!is_reserved(priv)) {
    const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full, *op, priv, nullptr, kind);
    if (v != KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(1, "Object %s does *NOT* have permissions", full);
      return fail(EACCES);
    }
  }
  // A read is recorded when it is allowed, whatever the real open does next.
  if (*open_mode == OPENMODE_READ && audit_enabled && S_ISREG(st->st_mode))
    kv::proc::emit_audit(priv, full, remote_host, static_cast<uint64_t>(st->st_size));
  return 0;
}

// Sends the create event for an object that open_preprocess found missing. Call it once the real
// open has succeeded, because it does not check that itself.
int open_postprocess(struct stat *sbuf, kv_perm_ctx_t *perm_ctx, char **full_path, int newly_created,
                     kv_connection_private_data_t *priv) {
  (void)sbuf;
  (void)perm_ctx;
  if (newly_created && full_path)
    kv::proc::emit_event(priv, *full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE,
                         VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
  return 0;
}

void close_preprocess(int audit_enabled, int fd, kv_connection_private_data_t *priv, modify_file_evt_s_t **out_record,
                      int conn_valid, const char *remote_host) {
  if (fd <= 0) {
    KV_LOG_DBG(1, "invalid file descriptor %d in fsp\n", fd);
    return;
  }
  if (!priv) return;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
  char path[kLinkBufSize] = {};
  // The process's own descriptor links read the same for the user as for root; root is asked
  // only if the user was refused.
  ssize_t n = readlink(link, path, kLinkBufSize - 1);
  if (n < 0 && (errno == EACCES || errno == EPERM)) {
    kv::RootScope root;
    if (!root.ok()) KV_LOG_DBG(0, "%s: could not become root to read %s\n", __func__, link);
    n = readlink(link, path, kLinkBufSize - 1);
  }
  if (n < 0) {
    KV_LOG_DBG(0, "Readlink operation on %s failed %s\n", link, strerror(errno));
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    KV_LOG_DBG(0, "%s: fstat of %s failed %s\n", __func__, path, strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    KV_LOG_DBG(10, "%s is a directory will not write to events file\n", path);
    return;
  }
  modify_file_evt_s_t *rec = nullptr;
  if (priv->pmodify) {
    rec = priv->pmodify;
    if (out_record) *out_record = rec;
  } else if (out_record) {
    rec = *out_record;
  }
  if (!rec || !conn_valid) {
    KV_LOG_DBG(5, "VFS event close  %s NOT modified pmodified=%p\n", path, static_cast<void *>(rec));
    return;
  }
  if (rec->is_modified == 1) {
    kv::proc::emit_change(priv, path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_OPEN, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                          path);
    rec->is_modified = 0;
  } else if (rec->is_modified == 0) {
    if (audit_enabled && S_ISREG(st.st_mode))
      kv::proc::emit_audit(priv, path, remote_host, static_cast<uint64_t>(st.st_size));
  } else {
    KV_LOG_DBG(0, "%s: unexpected modification flag %d for %s\n", __func__, rec->is_modified, path);
  }
}

int rename_preprocess(const char *connectpath, const char *src_full_path, const char *dst_full_path,
                      kv_perm_ctx_t **perm_ctx, int *is_dir, kv_connection_private_data_t *priv, int *is_nav) {
  if (!priv || !is_dir) return fail(EINVAL);
  if (!src_full_path || !dst_full_path) return fail(EACCES);
  struct stat st;
  bool raised = false;
  const int err = stat_as_root(src_full_path, &st, &raised);
  if (!raised) {
    KV_LOG_DBG(0, "Could not become root in rename op to call stat, old_name=%s, new_name=%s\n", src_full_path,
               dst_full_path);
    return fail(EACCES);
  }
  if (err != 0) {
    KV_LOG_DBG(1, "Rename source %s does not exist err %s\n", src_full_path, strerror(err));
    return fail(ENOENT);
  }
  *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;

  e_fsop_type_t src_op = FSOP_OPEN_WRITE, dst_op = FSOP_RENAME_DEST;
  if (*is_dir) {
    char shared[PATH_MAX];
    std::snprintf(shared, sizeof shared, "%s/Shared", connectpath ? connectpath : "");
    if (!kv::proc::is_admin(&priv->groupmap) && kv::proc::starts_with(src_full_path, shared) &&
        is_fixed_folder(src_full_path) == FIXED_FOLDER) {
      KV_LOG_DBG(0, "%s %d: Denying attempt to rename a fixed folder for a non-admin user for path %s", __func__,
                 __LINE__, src_full_path);
      return fail(EACCES);
    }
    const int moved = is_amove(src_full_path, dst_full_path);
    if (moved < 0) {
      KV_LOG_DBG(0, "Could not tell whether move or rename %s -> %s , denying...\n", src_full_path, dst_full_path);
      return fail(EACCES);
    }
    if (moved == 1) {
      src_op = FSOP_MOVE_SRC;
      dst_op = FSOP_MOVE_DEST;
    }
  }
  if (!is_reserved(priv)) {
    if (kv::proc::verdict(connectpath, src_full_path, src_op, priv, nullptr, kv::proc::kind_of(err, st)) !=
        KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(1, "Permission denied for source %s\n", src_full_path);
      return fail(EACCES);
    }
    if (kv::proc::verdict(connectpath, dst_full_path, dst_op, priv, is_nav) != KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(1, "Permission denied for destination %s\n", dst_full_path);
      return fail(EACCES);
    }
  } else if (is_nav) {
    *is_nav = 0;
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Could not switch to root for rename operations %s -> %s\n", src_full_path, dst_full_path);
    return fail(EACCES);
  }
  return 0;
}

void rename_postprocess(const char *new_full_path, const char *old_full_path, int is_dir,
                        kv_connection_private_data_t *priv) {
  // The event carries the old path first and the new one as rename_path. The mark goes to the new
  // path, where the object now is.
  kv::proc::emit_change(priv, old_full_path, new_full_path, VFSEVENT__OP_TYPE__OPTYPE_RENAME,
                        is_dir ? VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR : VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE,
                        new_full_path);
}

// base_name is tested for NULL but has no part in the decision, which rests on full_path.
int unlink_preprocess(const char *connectpath, const char *base_name, const char *full_path,
                      kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  if (!base_name || !full_path) return fail(ENOMEM);
  // Removing a file needs what writing it needs.
  if (kv::proc::verdict(connectpath, full_path, FSOP_OPEN_WRITE, priv, nullptr) != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(1, "%s: EACCES for %s\n", __func__, full_path);
    return fail(EACCES);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Cannot elevate to root privileges to enforce unlink permissions, full_path=%s\n", full_path);
    return fail(EACCES);
  }
  return 0;
}

void unlink_postprocess(const char *full_path, kv_connection_private_data_t *priv) {
  // The file no longer exists under this name, so an event is sent without marking an object.
  kv::proc::emit_event(priv, full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_UNLINK, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
  KV_LOG_DBG(0, "%s(%d):wrote VFS event unlink  %s\n", __func__, static_cast<int>(getpid()),
             full_path ? full_path : "NULL");
}

int create_file_preprocess(int write_access, char **full_path, const char *nlpath, const char *base_name,
                           kv_perm_ctx_t **perm_ctx, int *file_exists, uint32_t access_mask,
                           uint32_t create_disposition, uint32_t create_options, const char *connectpath,
                           kv_connection_private_data_t *priv) {
  if (!priv || !full_path || !*full_path) return fail(EINVAL);
  const char *full = *full_path;
  struct stat st;
  bool raised = false;
  const int err = stat_as_root(full, &st, &raised);
  if (perm_ctx) *perm_ctx = nullptr;
  if (!raised) {
    KV_LOG_DBG(0, "%s failed to allocate perm_ctx\n", __func__);
    return fail(EACCES);
  }
  const int exists = err == 0 ? 1 : 0;
  if (file_exists) *file_exists = exists;

  e_fsop_type_t op = FSOP_INVAL;
  e_open_mode_t mode = OPENMODE_INVALID;
  _get_op_create_file(nlpath, create_disposition, create_options, exists, write_access, &op, &mode);
  if (!is_reserved(priv) &&
      kv::proc::verdict(connectpath, full, op, priv, nullptr, kv::proc::kind_of(err, st)) != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(1, "%s:PERM DENIED path=%s nlpath=%s op=%d create_disposition=0x%0x create_options=0x%x access_mask=%u\n",
               __func__, full, nlpath ? nlpath : "NULL", static_cast<int>(op), create_disposition, create_options,
               access_mask);
    return fail(EACCES);
  }
  // Without a place for the saved identity nobody could give it back: such a call asks for the
  // check alone (the module's opens of attributes only, which run as the user).
  if (!perm_ctx) return 0;
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "%s failed to allocate perm_ctx,  smb_fname->base_name=%s\n", __func__,
               base_name ? base_name : "NULL");
    return fail(EACCES);
  }
  return 0;
}

void create_file_postprocess(kv_connection_private_data_t *priv, const char *full_path) {
  // There is no test here whether the file was new, so the caller has to call this for real
  // creations.
  kv::proc::emit_change(priv, full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_CREATE,
                        VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, full_path);
}

}  // extern "C"
