// Folders: directory opens and listings, mkdir, rmdir and the SMB create of a folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_log.h"
#include "processing_functions_internal.hpp"

using kv::proc::fail;
using kv::proc::is_reserved;

namespace {

// Decides whether a folder may be opened, listed, made or removed, and reports the changes
// afterwards. The preprocess functions check their arguments, ask for a verdict on an absolute
// path, and call raise_permissions last, so a refused request returns before privileges are
// raised. A refusal is -1 or, in the listing step, a verdict written for the entry. The
// postprocess functions for mkdir, rmdir and create send the matching event and are meant to
// follow the real operation.
constexpr char kShared[] = "Shared";

// A heap copy of `s`, or of its part behind `prefix` and the "/" that follows it.
char *behind_prefix(const char *s, const char *prefix) {
  const size_t n = std::strlen(prefix);
  // s[n] may be read because the comparison before it proved that `s` has at least n characters.
  // With prefix "/share", "/share/a/b" gives "a/b", while "/share2/x" fails the "/" test and is
  // copied whole. The caller frees the copy.
  if (std::strncmp(s, prefix, n) == 0 && s[n] == '/') return strdup(s + n + 1);
  return strdup(s);
}

// `dir` as an absolute path: as it is when it lies below the share root, else below the root.
char *absolute_dir(const char *dir, const char *connectpath) {
  const size_t n = std::strlen(connectpath);
  // The character after the root must end the string or be "/", otherwise a neighbour such as
  // "/share2" would pass for a folder below "/share".
  if (std::strncmp(dir, connectpath, n) == 0 && (dir[n] == '\0' || dir[n] == '/')) return strdup(dir);
  return get_full_path(connectpath, dir);
}

}  // namespace

extern "C" {

int fdopendir_preprocess(const char *connectpath, const char *base_name, int delete_access,
                         kv_connection_private_data_t *priv, int *is_nav, kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  char *full = get_full_path(connectpath, base_name);
  if (!full) {
    KV_LOG_DBG(0, "%s: unable to allocate full_path, fname=%s\n", __func__, base_name ? base_name : "NULL");
    return fail(ENOMEM);
  }
  if (delete_access && std::strncmp(base_name, kShared, 6) == 0) {
    if (kv::proc::is_admin(&priv->groupmap)) {
      KV_LOG_DBG(3, "%s Allowing delete for admin, bypassing the fixed-folder check for %s", __func__, full);
    } else {
      const fixed_folder_res fixed = is_fixed_folder(full);
      if (fixed == FIXED_FOLDER) {
        KV_LOG_DBG(0, "%s: Fixed Folder, non admin user for folder %s Deny Delete\n", __func__, full);
        std::free(full);
        return fail(EACCES);
      }
      if (fixed == FOLDER_EACCES) {
        std::free(full);
        return fail(EACCES);
      }
    }
  }
  if (!is_reserved(priv)) {
    const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full, FSOP_OPENDIR, priv, is_nav);
    if (v != KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(1, "%s: EACCESS full_path=%s fname=%s retval=%d", __func__, full, base_name, static_cast<int>(v));
      std::free(full);
      return fail(EACCES);
    }
  } else if (is_nav) {
    *is_nav = 0;
  }
  std::free(full);
  // Without a place for the saved identity: the check alone (the module's form; making a listing
  // handle of an open descriptor asks the kernel for no right).
  if (!perm_ctx) return 0;
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "%s: EACCESS Failed fdopendir, due to inablity to enforce permissions, fname=%s\n", __func__,
               base_name);
    return -1;
  }
  return 0;
}

// On success *rel_path is a heap string that the caller must free. On a refusal after the first
// argument check it is NULL, so the caller has nothing to release.
int opendir_preprocess(const char *base_name, const char *cwd, const char *connectpath, char **rel_path,
                       kv_perm_ctx_t **perm_ctx, kv_connection_private_data_t *priv, int *is_nav) {
  if (!priv || !rel_path) return fail(EINVAL);
  *rel_path = nullptr;
  if (!base_name || !cwd || !connectpath) return fail(ENOMEM);
  // "." stands for the current folder, so both paths are then taken from `cwd`. With the share at
  // "/share" and cwd "/share/a", "." gives *rel_path "a" and checks "/share/a", while "x" gives
  // "x" and checks "/share/a/x". At the root itself "." stays "." and "/share" is checked.
  const bool dot = std::strcmp(base_name, ".") == 0;
  // The folder below the share root that the caller names, and the path that is checked.
  *rel_path = dot && std::strcmp(cwd, connectpath) != 0 ? behind_prefix(cwd, connectpath) : strdup(base_name);
  char *dir = absolute_dir(cwd, connectpath);
  char *checked = nullptr;
  // An absolute base_name is checked as it stands, without `cwd` in front. If `dir` could not be
  // built, `checked` stays NULL and the test below turns that into ENOMEM.
  if (dir) checked = dot ? strdup(dir) : base_name[0] == '/' ? strdup(base_name) : get_full_path(dir, base_name);
  std::free(dir);
  if (!*rel_path || !checked) {
    std::free(*rel_path);
    *rel_path = nullptr;
    std::free(checked);
    return fail(ENOMEM);
  }
  if (!is_reserved(priv)) {
    const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, checked, FSOP_OPENDIR, priv, is_nav);
    if (v != KVPERMS_HAS_PERMS) {
      KV_LOG_DBG(1, "%s: EACCESS full_path=%s fname=%s retval=%d", __func__, checked, base_name, static_cast<int>(v));
      std::free(checked);
      std::free(*rel_path);
      *rel_path = nullptr;
      return fail(EACCES);
    }
  } else if (is_nav) {
    *is_nav = 0;
  }
  std::free(checked);
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "%s: EACCESS Failed opendir, due to inablity to enforce permissions, fname=%s\n", __func__,
               base_name);
    std::free(*rel_path);
    *rel_path = nullptr;
    return -1;
  }
  return 0;
}

// Works on one directory entry: joins folder and name in the caller's buffer and replaces *verdict
// with the result of the FSOP_STAT check. Bad arguments give KVPERMS_INVALID_ARGS instead of
// leaving an earlier value in place.
void readir_postprocess(int *verdict, const char *name, const char *dir_base, char *buf, size_t buf_size,
                        const char *connectpath, kv_connection_private_data_t *priv) {
  if (!verdict) return;
  if (!buf || buf_size == 0 || !name || !dir_base || !priv) {
    *verdict = KVPERMS_INVALID_ARGS;
    return;
  }
  std::memset(buf, 0, buf_size);
  // snprintf returns the length it wanted to write, without the final zero. "/a/b" and "c" need 6
  // characters, so a buffer of 6 bytes is already too small and one of 7 fits.
  const int n = std::snprintf(buf, buf_size, "%s/%s", dir_base, name);
  if (n < 0 || static_cast<size_t>(n) >= buf_size) {
    // A cut path names another object: the entry stays hidden.
    KV_LOG_DBG(0, "%s: path of %s in %s does not fit in %zu bytes\n", __func__, name, dir_base, buf_size);
    *verdict = KVPERMS_INVALID_ARGS;
    return;
  }
  *verdict = check_perms(connectpath, buf, FSOP_STAT, priv, 0);
}

// `path` serves the log alone; the verdict is taken on full_path, which the caller must have
// built. A NULL full_path is answered as a failed allocation.
int mkdir_preprocess(const char *connectpath, const char *path, const char *full_path,
                     kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  if (!full_path) return fail(ENOMEM);
  const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full_path, FSOP_MKDIR, priv, nullptr);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(1, "%s: EACCES for %s (%s) verdict=%d\n", __func__, full_path, path ? path : "NULL",
               static_cast<int>(v));
    return fail(EACCES);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Failed operation mkdir due to inablity to enforce permissions, full_path=%s\n", full_path);
    return -1;
  }
  return 0;
}

void mkdir_postprocess(kv_connection_private_data_t *priv, char **full_path) {
  if (!full_path) return;
  // The new folder is also the object that gets the modifying user's mark, hence the same path
  // twice.
  kv::proc::emit_change(priv, *full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                        *full_path);
}

int rmdir_preprocess(const char *full_path, const char *connectpath, const char *path,
                     kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  if (!full_path) return fail(ENOMEM);
  const e_vfs_enforce_perms_t v = kv::proc::verdict(connectpath, full_path, FSOP_RMDIR, priv, nullptr);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(1, "%s:  EPERM for %s\n", __func__, full_path);
    // A refused rmdir reports EPERM, where a refused mkdir reports EACCES.
    return fail(EPERM);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "Failed operation rmdir due to inablity to enforce permissions, full_path=%s\n", full_path);
    return fail(EPERM);
  }
  (void)path;
  return 0;
}

void rmdir_postprocess(const char *full_path, kv_connection_private_data_t *priv) {
  // emit_event and not emit_change: the folder is gone, so there is no object left to mark with
  // the modifying user.
  kv::proc::emit_event(priv, full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_RMDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR);
  KV_LOG_DBG(0, "%s(%d):wrote VFS event rmdir  %s\n", __func__, static_cast<int>(getpid()),
             full_path ? full_path : "NULL");
}

int create_dir_preprocess(int delete_access, const char *nlpath, char **full_path, int create,
                          const char *connectpath, kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx) {
  if (!priv) return fail(EINVAL);
  if (!full_path || !*full_path) {
    KV_LOG_DBG(0, "%s: no full path for %s\n", __func__, nlpath ? nlpath : "NULL");
    return fail(ENOMEM);
  }
  // The delete test uses nlpath, the name from the request, and runs before the verdict, so the
  // reserved user is bound by it too.
  if (delete_access && is_deleteable(nlpath) == 0) {
    KV_LOG_DBG(10, "delete denied requested path=%p nlpath=%p\n", static_cast<void *>(*full_path),
               static_cast<const void *>(nlpath));
    return fail(EACCES);
  }
  // `create` selects the right that is asked for: making a folder needs FSOP_MKDIR, opening an
  // existing one needs FSOP_OPENDIR.
  const e_vfs_enforce_perms_t v =
      kv::proc::verdict(connectpath, *full_path, create ? FSOP_MKDIR : FSOP_OPENDIR, priv, nullptr);
  if (v != KVPERMS_HAS_PERMS) {
    KV_LOG_DBG(1, "%s: PERMISSION DENIED for directory path=%s", __func__, *full_path);
    return fail(EACCES);
  }
  if (!raise_permissions(perm_ctx)) {
    KV_LOG_DBG(0, "%s failed to allocate perm_ctx, full_path=%s\n", __func__, *full_path);
    return fail(ENOMEM);
  }
  return 0;
}

void create_dir_postprocess(const char *full_path, kv_connection_private_data_t *priv) {
  // Reported just like a plain mkdir, so a reader of the events sees no difference between the two
  // ways of making a folder.
  kv::proc::emit_change(priv, full_path, nullptr, VFSEVENT__OP_TYPE__OPTYPE_MKDIR, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR,
                        full_path);
}

}  // extern "C"
