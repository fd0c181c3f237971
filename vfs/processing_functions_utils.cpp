// Small decisions of the processing functions: open flags and create dispositions to operations,
// rename versus move, the folders that may never be deleted, fixed folders, and the attribute
// that names the last user who changed an object.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kalvor_utils.h"
#include "processing_functions_internal.hpp"

namespace {

// SMB create dispositions.
constexpr uint32_t kFileSupersede = 0, kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3, kFileOverwrite = 4,
                   kFileOverwriteIf = 5;

constexpr char kPrivate[] = "Private";

// The split parent folder of `path`; NULL (logged) when it cannot be had.
path_array_t *split_parent(const char *path, const char *parent_msg, const char *split_msg) {
  char *parent = parent_dir_from_path(path);
  if (!parent) {
    KV_LOG_DBG(0, parent_msg, path);
    return nullptr;
  }
  path_array_t *pa = nullptr;
  if (!get_path_elem_smb4(parent, std::strlen(parent) + 1, &pa)) KV_LOG_DBG(0, split_msg, path);
  std::free(parent);
  return pa;
}

}  // namespace

extern "C" {

e_open_mode_t mode2kalvormode(int flags) {
  if (flags & O_TRUNC) return OPENMODE_WRITE;
  if (flags & O_CREAT) return OPENMODE_CREATE;
  if (flags & (O_WRONLY | O_RDWR | O_APPEND)) return OPENMODE_WRITE;
  return OPENMODE_READ;
}

void _get_op_create_file(const char *nlpath, uint32_t create_disposition, uint32_t create_options,
                         int file_exists, int write_access, e_fsop_type_t *op, e_open_mode_t *open_mode) {
  if (!op || !open_mode) return;
  const char *name = nlpath ? nlpath : "NULL";
  switch (create_disposition) {
    case kFileSupersede:
      *op = file_exists ? FSOP_OPEN_WRITE : FSOP_CREATE;
      *open_mode = OPENMODE_WRITE;
      KV_LOG_DBG(5, "got FILE_SUPERSEDE setting FSP_OP=%d for %s create_options=0x%x\n", static_cast<int>(*op), name,
                 create_options);
      break;
    case kFileOpen:
      *op = write_access ? FSOP_OPEN_WRITE : FSOP_OPEN_READ;
      *open_mode = write_access ? OPENMODE_WRITE : OPENMODE_READ;
      KV_LOG_DBG(5, "got FILE_OPEN setting FSP_OP=%d for %s create_options=0x%x\n", static_cast<int>(*op), name,
                 create_options);
      break;
    case kFileCreate:
      *op = FSOP_CREATE;
      *open_mode = OPENMODE_WRITE;
      KV_LOG_DBG(5, "got FILE_CREATE setting FSP_OP=FSOP_CREATE for %s create_options=0x%x\n", name, create_options);
      break;
    case kFileOpenIf:
      *open_mode = OPENMODE_WRITE;
      if (file_exists) {
        *op = FSOP_OPEN_WRITE;
        KV_LOG_DBG(5, "got FILE_OPEN_IF setting FSP_OP=FSOP_OPEN_WRITE as file exists.\n");
      } else {
        *op = FSOP_CREATE;
        KV_LOG_DBG(5, "got FILE_OPEN_IF setting FSP_OP=FSOP_CREATE as file does not exist.\n");
      }
      break;
    case kFileOverwrite:
      // Overwriting what is not there is no operation: the enforcer refuses FSOP_INVAL.
      *open_mode = OPENMODE_WRITE;
      if (file_exists) *op = FSOP_OPEN_WRITE;
      KV_LOG_DBG(5, "got FILE_OVERWRITE for %s, file exists=%d create_options=0x%x\n", name, file_exists,
                 create_options);
      break;
    case kFileOverwriteIf:
      *op = file_exists ? FSOP_OPEN_WRITE : FSOP_CREATE;
      *open_mode = OPENMODE_WRITE;
      KV_LOG_DBG(5, "got FILE_OVERWRITE_IF setting FSP_OP=%d for %s create_options=0x%x\n", static_cast<int>(*op),
                 name, create_options);
      break;
    default:
      KV_LOG_DBG(5, "unknown create disposition 0x%x for %s create_options=0x%x\n", create_disposition, name,
                 create_options);
      break;
  }
}

int is_amove(const char *src, const char *dst) {
  if (!src || !dst) {
    KV_LOG_DBG(0, "Invalid src or dest name, src %s dst %s\n", src ? src : "NULL", dst ? dst : "NULL");
    return -1;
  }
  path_array_t *ps = split_parent(src, "Invalid parent src %s\n", "Could not convert src path %s\n");
  if (!ps) return -1;
  path_array_t *pd = split_parent(dst, "Invalid parent dst %s\n", "Could not convert dst path %s\n");
  if (!pd) {
    cleanup_path_array_smb4(&ps);
    return -1;
  }
  int moved = ps->num_elems != pd->num_elems ? 1 : 0;
  for (uint32_t i = 0; !moved && i < ps->num_elems; ++i) {
    const path_elems_t *a = ps->elems[i];
    const path_elems_t *b = pd->elems[i];
    // Equal hashes of equal length can still be different names: compare the names too, so that
    // a move is never mistaken for a rename in place.
    if (a->len != b->len || a->hashval != b->hashval || !_paths_match(a->name_elem, b->name_elem)) moved = 1;
  }
  cleanup_path_array_smb4(&ps);
  cleanup_path_array_smb4(&pd);
  return moved;
}

int is_deleteable(const char *path) {
  if (!path) return 1;
  if (std::strcmp(path, kPrivate) == 0) return 0;
  if (std::strncmp(path, "Private/", 8) != 0) return 1;
  const char *rest = path + 8;
  // "Private/" itself, or one component below it: the folder of the system or a user's folder.
  return std::strchr(rest, '/') == nullptr ? 0 : 1;
}

fixed_folder_res is_fixed_folder(const char *full_path) {
  if (!full_path) return FOLDER_EACCES;
  kv::RootScope root;
  if (!root.ok()) {
    KV_LOG_DBG(0, "%s : failed to allocate perm_ctx\n", __func__);
    return FOLDER_EACCES;
  }
  char value[1];
  const ssize_t n = getxattr(full_path, XATTR_FIXED_FOLDER, value, sizeof value);
  const int err = errno;
  root.leave();
  if (n == 0) return FIXED_FOLDER;
  if (n < 0 && err == ENODATA) return NOT_FIXED_FOLDER;
  KV_LOG_DBG(0, "%s : failed to get xattr %s of %s folder errno %d\n", __func__, XATTR_FIXED_FOLDER, full_path,
             n < 0 ? err : 0);
  return FOLDER_EACCES;
}

int set_xattr_modifying_user(const char *full_path, const char *user_name) {
  if (!full_path || !user_name) {
    errno = EINVAL;
    return -1;
  }
  kv::RootScope root;
  if (!root.ok()) {
    KV_LOG_DBG(0, "%s failed to allocate perm_ctx\n", __func__);
    return -1;
  }
  const size_t len = std::strlen(user_name);
  // lsetxattr: a link in the share must not lead a root write to the object it points at.
  int res = lsetxattr(full_path, XATTR_MODIFYING_USER, user_name, len, XATTR_REPLACE);
  if (res != 0 && errno == ENODATA) res = lsetxattr(full_path, XATTR_MODIFYING_USER, user_name, len, XATTR_CREATE);
  const int err = res != 0 ? errno : 0;
  root.leave();
  if (res != 0) {
    KV_LOG_DBG(0, "%s username = [%s], path = [%s], res=[%d], errno=[%d]\n", __func__, user_name, full_path, res, err);
    errno = err;
  }
  return res;
}

}  // extern "C"
