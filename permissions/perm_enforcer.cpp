// The permission decision for one operation of one user on one path of the share: the fixed
// placement rules of the share root, Shared and Private, and below Shared the access lists of
// the permission map reduced to the user's masks and fed to the operation table.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_utils.h"
#include "perm_enforcer_internal.hpp"

namespace {

using kv::enforce::navigate_only;
using kv::enforce::reduce_mask;

// Paths are handed to the file system whole or not at all: one that would not fit a path buffer
// is refused, never cut short into the name of another object.
constexpr size_t kMaxPathLen = 4096;

constexpr const char kPrivatePrefix[] = "private/";
constexpr const char kSharedPrefix[] = "shared/";

void release_acl(kalvor_acl_t *&acl) {
  if (!acl) return;
  free_ACL(acl);
  std::free(acl);
  acl = nullptr;
}

// The object's kind from a stat done by `do_stat`; KVPERMS_HAS_PERMS when determined.
template <typename Stat>
e_vfs_enforce_perms_t stat_kind(const std::string &path, e_file_type_t *kind, struct stat *st, Stat do_stat) {
  const int rc = do_stat(path.c_str(), st);
  const int err = errno;
  if (rc == 0) {
    *kind = S_ISDIR(st->st_mode) ? FSTYPE_FOLDER : FSTYPE_FILE;
    return KVPERMS_HAS_PERMS;
  }
  if (err == ENOENT || err == ESRCH || err == ENOTDIR) {
    *kind = FSTYPE_DOES_NOT_EXIST;
    return KVPERMS_HAS_PERMS;
  }
  KV_LOG_DBG(0, "ENFORCE_PERMS stat(%s) failed, code=%d (%s)\n", path.c_str(), err, strerror(err));
  return KVPERMS_SYSTEM_ERR;
}

// One evaluation below the share root, after the user was found to be an administrator or a
// power user. Owns everything it allocates; the destructor is the common clean-up.
class Evaluation {
 public:
  Evaluation(const char *share_root, e_fsop_type_t op, process_trustees_t *pts, char *real_path, char *real_root)
      : share_root_(share_root), op_(op), pts_(pts), real_path_(real_path), real_root_(real_root) {}
  ~Evaluation() {
    restore_identity();
    kv::enforce::map_release(perm_buf_);
    release_acl(eacl_);
    release_acl(p_eacl_);
    std::free(real_parent_);
    std::free(real_root_);
    std::free(real_path_);
    pts_->is_global_map_in_use = 0;
  }
  Evaluation(const Evaluation &) = delete;
  Evaluation &operator=(const Evaluation &) = delete;

  e_vfs_enforce_perms_t run(int force_path_type, int *is_nav);
  const char *real_path() const { return real_path_; }

 private:
  e_vfs_enforce_perms_t evaluate(int force_path_type);
  e_vfs_enforce_perms_t private_rules();
  e_vfs_enforce_perms_t shared_rules();
  e_vfs_enforce_perms_t root_rules();
  e_vfs_enforce_perms_t read_masks();
  e_vfs_enforce_perms_t table(uint32_t self, uint32_t parent) {
    return enforce_kalvor_permissions(op_, kind_, self, parent);
  }
  // A grant that may leave the user only navigating the object.
  e_vfs_enforce_perms_t nav(e_vfs_enforce_perms_t v) {
    nav_grant_ = true;
    return v;
  }
  e_vfs_enforce_perms_t refused_unless_special() {
    if (is_special_folder_file(real_path_)) return nav(KVPERMS_HAS_PERMS);
    return KVPERMS_NO_PERM;
  }
  bool admin() const { return pts_->admin != 0; }
  // The file-system and map reads of one evaluation share at most one switch to root: the
  // computations between them touch nothing outside the process.
  // User and group: the map's segments and semaphores are root's.
  void become_root() {
    if (as_root_) return;
    as_root_ = true;
    if (kv_root_enter(&saved_, KV_ROOT_USER_AND_GROUP) != 0)
      KV_LOG_DBG(0, "ENFORCE_PERMS switch to root failed: %s\n", strerror(errno));
  }
  void restore_identity() {
    if (!as_root_) return;
    kv_root_leave(&saved_);
    as_root_ = false;
  }
  // stat as root sees it. Asked as the user first: switching identities costs more than the
  // stat, and only a refusal (EACCES, EPERM) can differ from what root gets.
  int root_stat(const char *path, struct stat *st) {
    if (!as_root_) {
      if (stat(path, st) == 0) return 0;
      if (errno != EACCES && errno != EPERM) return -1;
      become_root();
    }
    return stat(path, st);
  }

  const char *share_root_;
  e_fsop_type_t op_;
  process_trustees_t *pts_;
  char *real_path_;
  char *real_root_;
  char *real_parent_ = nullptr;
  void *perm_buf_ = nullptr;
  kalvor_acl_t *eacl_ = nullptr;
  kalvor_acl_t *p_eacl_ = nullptr;
  std::string stat_path_;
  e_file_type_t kind_ = FSTYPE_INVAL;
  uint32_t perm_mask_ = 0;
  uint32_t p_perm_mask_ = 0;
  bool nav_grant_ = false;
  bool as_root_ = false;
  kv_identity_t saved_{};
};

e_vfs_enforce_perms_t Evaluation::run(int force_path_type, int *is_nav) {
  e_vfs_enforce_perms_t v = evaluate(force_path_type);
  *is_nav = (v == KVPERMS_HAS_PERMS && nav_grant_ && navigate_only(perm_mask_)) ? 1 : 0;
  if (v == KVPERMS_NO_PERM && is_special_folder_file(real_path_)) {
    KV_LOG_DBG(0, "ENFORCE_PERMS got NO PERM but path is a special path so overturn verdict");
    v = KVPERMS_HAS_PERMS;
  }
  return v;
}

e_vfs_enforce_perms_t Evaluation::evaluate(int force_path_type) {
  try {
    stat_path_.reserve(std::strlen(share_root_) + 1 + std::strlen(real_path_));
    stat_path_ = share_root_;
    stat_path_ += '/';
    stat_path_ += real_path_;
  } catch (...) {
    KV_LOG_DBG(0, "ENFORCE_PERMS malloc stat_path failed\n");
    return KVPERMS_SYSTEM_ERR;
  }
  if (stat_path_.size() >= kMaxPathLen) {
    KV_LOG_DBG(0, "ENFORCE_PERMS path too long (%zu bytes), refused: %s\n", stat_path_.size(), real_path_);
    return KVPERMS_INVALID_ARGS;
  }

  if (force_path_type != 0) {
    kind_ = static_cast<e_file_type_t>(force_path_type);
  } else {
    struct stat st;
    e_vfs_enforce_perms_t rc =
        stat_kind(stat_path_, &kind_, &st, [this](const char *p, struct stat *sb) { return root_stat(p, sb); });
    if (rc != KVPERMS_HAS_PERMS) return rc;
  }

  if (op_ == FSOP_STAT || op_ == FSOP_LSTAT) {
    const size_t len = std::strlen(real_path_);
    if (std::strcmp(real_path_, "*") == 0 || (len >= 2 && std::strcmp(real_path_ + len - 2, "/*") == 0)) {
      KV_LOG_DBG(2, "Allow for stat of * component: %s\n", real_path_);
      return KVPERMS_HAS_PERMS;
    }
  }
  if (op_ == FSOP_OPEN_READ && kind_ == FSTYPE_FOLDER) {
    KV_LOG_DBG(2, "ENFORCE_PERMS GRANTED OPEN_READ on a folder, returning HAS_PERMS\n");
    return KVPERMS_HAS_PERMS;
  }

  pts_->is_global_map_in_use = 1;
  if (pts_->num_sup_gids < 0 || (pts_->num_sup_gids > 0 && !pts_->gids)) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Invalid argument pts->num_sup_gids %d pts->gids %p\n", pts_->num_sup_gids,
               static_cast<void *>(pts_->gids));
    return KVPERMS_INVALID_ARGS;
  }

  real_parent_ = parent_dir_from_path(real_path_);
  if (!real_parent_) {
    KV_LOG_DBG(0, "ENFORCE_PERMS DENIED malloc failed getting parent of %s\n", real_path_);
    return KVPERMS_SYSTEM_ERR;
  }
  if (!*real_parent_) {
    std::free(real_parent_);
    real_parent_ = strdup("/");
    if (!real_parent_) {
      KV_LOG_DBG(0, "ENFORCE_PERMS malloc real_parent failed\n");
      return KVPERMS_SYSTEM_ERR;
    }
  }

  if (_paths_match_len(real_path_, kPrivatePrefix, sizeof kPrivatePrefix - 1)) return private_rules();

  e_vfs_enforce_perms_t rc = read_masks();
  restore_identity();
  if (rc != KVPERMS_HAS_PERMS) return rc;
  if (_paths_match_len(real_path_, kSharedPrefix, sizeof kSharedPrefix - 1)) return shared_rules();
  return root_rules();
}

// Access lists of the object (folders only) and of its parent, reduced to the user's masks.
e_vfs_enforce_perms_t Evaluation::read_masks() {
  // The tables are open to root only; a table still attached from an earlier decision is not.
  perm_buf_ = kv::enforce::map_kept();
  if (!perm_buf_) {
    become_root();
    perm_buf_ = kv::enforce::map_acquire();
  }
  if (!perm_buf_) {
    KV_LOG_DBG(0, "ENFORCE_PERMS ERROR Cannot access the permission map\n");
    return KVPERMS_ACLBUF_ERR;
  }
  // Any lookup error means a damaged map: nothing it says can be trusted, so the answer is a refusal.
  if (kind_ == FSTYPE_FOLDER) {
    const int rc = get_kalvor_acl(perm_buf_, real_path_, &eacl_);
    if ((rc != SHM_MEMBE_OK && rc != SHM_MEMBE_OK_NAMEREMAPPED) || !eacl_) {
      KV_LOG_DBG(0, "ENFORCE_PERMS ERROR Cannot read kalvor ACL\n");
      return KVPERMS_ACLBUF_ERR;
    }
  }
  const int rc = get_kalvor_acl(perm_buf_, real_parent_, &p_eacl_);
  if ((rc != SHM_MEMBE_OK && rc != SHM_MEMBE_OK_NAMEREMAPPED) || !p_eacl_) {
    KV_LOG_DBG(0, "ENFORCE_PERMS ERROR Cannot read parent kalvor ACL\n");
    return KVPERMS_ACLBUF_ERR;
  }

  if (kind_ == FSTYPE_FOLDER) {
    perm_mask_ = reduce_mask(eacl_, pts_);
  } else if (kind_ == FSTYPE_DOES_NOT_EXIST) {
    KV_LOG_DBG(4, "ENFORCE_PERM GRANTED RWD for non-existent path\n");
    perm_mask_ = KALVOR_PERM_MASK_RDWRDEL;
  } else {
    perm_mask_ = 0;
  }
  p_perm_mask_ = reduce_mask(p_eacl_, pts_);
  KV_LOG_DBG(4, "ENFORCE_PERMS masks self=0x%x parent=0x%x kind=%d\n", perm_mask_, p_perm_mask_,
             static_cast<int>(kind_));
  return KVPERMS_HAS_PERMS;
}

e_vfs_enforce_perms_t Evaluation::private_rules() {
  const bool private_is_parent = _paths_match(real_parent_, "private") != 0;
  if (private_is_parent) {
    // Private holds one folder per user and nothing else.
    if (op_ == FSOP_CREATE || kind_ == FSTYPE_FILE) {
      KV_LOG_DBG(2, "ENFORCE_PERMS disallow file operations in Private\n");
      return KVPERMS_NO_PERM;
    }
    if (admin()) {
      KV_LOG_DBG(2, "admin, enforce for R/R\n");
      return table(KALVOR_PERM_MASK_RDONLY, KALVOR_PERM_MASK_RDONLY);
    }
  }

  // The user folder is the first component below Private; its owner decides.
  const char *component = real_path_ + (sizeof kPrivatePrefix - 1);
  const size_t component_len = std::strcspn(component, "/");
  std::string private_path;
  try {
    private_path = share_root_;
    private_path += '/';
    private_path.append(real_path_, static_cast<size_t>(component - real_path_) + component_len);
  } catch (...) {
    KV_LOG_DBG(0, "ENFORCE_PERMS malloc private_path failed\n");
    return KVPERMS_SYSTEM_ERR;
  }
  if (private_path.size() >= kMaxPathLen) {
    KV_LOG_DBG(0, "ENFORCE_PERMS path too long (%zu bytes), refused: %s\n", private_path.size(), real_path_);
    return KVPERMS_INVALID_ARGS;
  }
  struct stat st;
  const int rc = root_stat(private_path.c_str(), &st);
  const int err = errno;
  restore_identity();
  if (rc != 0) {
    if (err == ENOENT) {
      KV_LOG_DBG(2, "Private subdir '%s' does not exist\n", private_path.c_str());
      return KVPERMS_NO_PERM;
    }
    KV_LOG_DBG(0, "ENFORCE_PERMS stat(%s) failed: %s\n", private_path.c_str(), strerror(err));
    return KVPERMS_SYSTEM_ERR;
  }

  if (admin()) {
    KV_LOG_DBG(2, "admin, enforce for RWD/RWD\n");
    return table(KALVOR_PERM_MASK_RDWRDEL, KALVOR_PERM_MASK_RDWRDEL);
  }
  if (pts_->euid == st.st_uid) {
    if (private_is_parent) {
      KV_LOG_DBG(2, "parent is /Private, enforce for R/R\n");
      return table(KALVOR_PERM_MASK_RDONLY, KALVOR_PERM_MASK_RDONLY);
    }
    KV_LOG_DBG(2, "ENFORCE_PERMS allow for user's own Private subdir\n");
    return KVPERMS_HAS_PERMS;
  }
  KV_LOG_DBG(2, "ENFORCE_PERMS UID %d does not match %d for path %s in /Private\n", static_cast<int>(pts_->euid),
             static_cast<int>(st.st_uid), real_path_);
  return KVPERMS_NO_PERM;
}

e_vfs_enforce_perms_t Evaluation::shared_rules() {
  if (_paths_match(real_parent_, "shared")) {
    // Shared holds the cloud's top-level shared folders and nothing else.
    if (kind_ == FSTYPE_FILE || op_ == FSOP_CREATE) {
      KV_LOG_DBG(2, "no files allowed in Shared, type: %d, op: %d\n", static_cast<int>(kind_), static_cast<int>(op_));
      return KVPERMS_NO_PERM;
    }
    if (admin()) {
      KV_LOG_DBG(2, "ENFORCE_PERMS GRANTED RDWRDEL for Admin");
      return table(KALVOR_PERM_MASK_RDWRDEL, KALVOR_PERM_MASK_RDWRDEL);
    }
    return nav(table(perm_mask_, KALVOR_PERM_MASK_NAVIGATE));
  }
  if (admin()) return table(KALVOR_PERM_MASK_RDWRDEL, KALVOR_PERM_MASK_RDWRDEL);
  return nav(table(perm_mask_, p_perm_mask_));
}

e_vfs_enforce_perms_t Evaluation::root_rules() {
  if (std::strcmp(real_parent_, "/") != 0) {
    KV_LOG_DBG(2, "Invalid Kalvor path '%s'\n", real_path_);
    return refused_unless_special();
  }
  if (kind_ == FSTYPE_FILE || op_ == FSOP_CREATE) {
    KV_LOG_DBG(2, "Deny due to file or file operation in Kalvor root, type: %d, op: %d\n", static_cast<int>(kind_),
               static_cast<int>(op_));
    return refused_unless_special();
  }
  if (_paths_match(real_path_, "private")) {
    if (pts_->admin || pts_->poweruser) {
      KV_LOG_DBG(2, "admin and power users have R/R permission for /Private\n");
      return nav(table(KALVOR_PERM_MASK_RDONLY, KALVOR_PERM_MASK_RDONLY));
    }
    KV_LOG_DBG(2, "ENFORCE_PERMS non-(admin|power user) has no permission for /Private\n");
    return KVPERMS_NO_PERM;
  }
  if (_paths_match(real_path_, "shared")) {
    KV_LOG_DBG(2, "everyone has R/R permission for /Shared\n");
    return nav(table(KALVOR_PERM_MASK_RDONLY, KALVOR_PERM_MASK_RDONLY));
  }
  if (std::strcmp(real_path_, ".") == 0) {
    KV_LOG_DBG(2, "everyone has R/R permission for '.'\n");
    return nav(table(KALVOR_PERM_MASK_RDONLY, KALVOR_PERM_MASK_RDONLY));
  }
  KV_LOG_DBG(2, "ENFORCE_PERMS UNKNOWN_PATH Invalid Kalvor path '%s' under root\n", real_path_);
  return refused_unless_special();
}

// The part of in_path below the share root, or NULL when in_path is not below it.
const char *below_root(const char *share_root, const char *in_path) {
  size_t n = std::strlen(share_root);
  while (n > 1 && share_root[n - 1] == '/') --n;
  if (n == 0 || !_paths_match_len(in_path, share_root, n)) return nullptr;
  if (n == 1 && share_root[0] == '/') return in_path + 1;
  return in_path[n] == '/' ? in_path + n + 1 : nullptr;
}

void scan_user_class(process_trustees_t *pts) {
  pts->admin = 0;
  pts->poweruser = 0;
  if (!pts->gids || pts->num_sup_gids <= 0) return;
  for (int i = 0; i < pts->num_sup_gids; ++i) {
    const uint32_t gid = static_cast<uint32_t>(pts->gids[i]);
    if (kalvor_admins_gid != 0 && gid == kalvor_admins_gid) pts->admin = 1;
    if (kalvor_powerusers_gid != 0 && gid == kalvor_powerusers_gid) pts->poweruser = 1;
  }
}

}  // namespace

extern "C" {

e_vfs_enforce_perms_t vfs_enforce_perms(const char *share_root, const char *in_path, e_fsop_type_t op,
                                        process_trustees_t *in_pts, int force_path_type, int *is_nav) {
  KV_LOG_DBG(4, "ENFORCE_PERMS op=(%d) root=(%s) \n path=(%s) pid=(%d) uid=(%d)\n", static_cast<int>(op),
             share_root ? share_root : "NULL", in_path ? in_path : "NULL", static_cast<int>(getpid()),
             static_cast<int>(geteuid()));
  if (!in_path || !is_nav || op < FSOP_MIN || op >= FSOP_INVAL || !in_pts || !share_root) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Invalid argument path %s acl %d\n", in_path ? in_path : "NULL", static_cast<int>(op));
    return KVPERMS_INVALID_ARGS;
  }
  *is_nav = 0;

  // The share root itself in any spelling ("/kalvor", "/kalvor/", "/kalvor/.", ...) is ".".
  char *real_path = nullptr;
  if (_paths_match(in_path, share_root)) {
    real_path = strdup(".");
    if (!real_path) {
      KV_LOG_DBG(0, "ENFORCE_PERMS path normalization failed %s: %s\n", in_path, strerror(ENOMEM));
      return KVPERMS_MALLOC_ERR;
    }
  } else {
    const char *rel = below_root(share_root, in_path);
    if (!rel) {
      KV_LOG_DBG(0, "ENFORCE_PERMS path %s is not below the share root %s\n", in_path, share_root);
      return KVPERMS_INVALID_ARGS;
    }
    real_path = normalize_path(rel);
    if (!real_path) {
      const int err = errno;
      if (err == ENOENT) {
        // ".." above the share root: the operation would run as root outside the share.
        KV_LOG_DBG(0, "ENFORCE_PERMS DENIED path normalization returned a path outside the share %s: %s\n", in_path,
                   strerror(err));
        return KVPERMS_INVALID_ARGS;
      }
      KV_LOG_DBG(0, "ENFORCE_PERMS path normalization failed %s: %s\n", in_path, strerror(err));
      return KVPERMS_MALLOC_ERR;
    }
    // "/kalvor//x" names the same object as "/kalvor/x".
    size_t skip = std::strspn(real_path, "/");
    if (skip > 0) std::memmove(real_path, real_path + skip, std::strlen(real_path + skip) + 1);
    if (!*real_path) {
      std::free(real_path);
      real_path = strdup(".");
      if (!real_path) {
        KV_LOG_DBG(0, "ENFORCE_PERMS path normalization failed %s: %s\n", in_path, strerror(ENOMEM));
        return KVPERMS_MALLOC_ERR;
      }
    }
  }

  char *real_root = normalize_path(share_root);
  if (!real_root) {
    KV_LOG_DBG(0, "ENFORCE_PERMS normalize(%s) failed for root: %s\n", share_root, strerror(errno));
    std::free(real_path);
    return KVPERMS_SYSTEM_ERR;
  }
  if (std::strcmp(real_path, ".") == 0) {
    KV_LOG_DBG(4, "ENFORCE_PERMS path matches root (%s), (%s) has HAS_PERMS\n", real_root, in_path);
    std::free(real_root);
    std::free(real_path);
    return KVPERMS_HAS_PERMS;
  }

  scan_user_class(in_pts);
  if (!in_pts->admin && !in_pts->poweruser) {
    KV_LOG_DBG(0, "ENFORCE_PERMS DENIED permission to standard user\n");
    KV_LOG_DBG(0, "ENFORCE_PERMS DENIED standard usr pid:(%d) uid:(%d) op:(%d)\n", static_cast<int>(getpid()),
               static_cast<int>(in_pts->euid), static_cast<int>(op));
    std::free(real_root);
    std::free(real_path);
    return KVPERMS_MIN;
  }

  e_vfs_enforce_perms_t v;
  {
    Evaluation ev(share_root, op, in_pts, real_path, real_root);
    v = ev.run(force_path_type, is_nav);
    if (v == KVPERMS_HAS_PERMS)
      KV_LOG_DBG(4, "ENFORCE_PERMS GRANTED for op=(%d) real_path=(%s)\n", static_cast<int>(op), ev.real_path());
    else
      KV_LOG_DBG(4, "ENFORCE_PERMS DENIED for op=(%d) real_path=(%s)\n", static_cast<int>(op), ev.real_path());
    KV_LOG_DBG(4, "ENFORCE_PERMS Returning verdict={%d} share_root=(%s) in_path=(%s) real_path=[%s]\n",
               static_cast<int>(v), share_root, in_path, ev.real_path());
  }
  return v;
}

}  // extern "C"
