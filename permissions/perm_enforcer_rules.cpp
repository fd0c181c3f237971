// The pure parts of the permission decision: the operation table, mask reduction, special names
// and the case-insensitive path comparisons.
#include <cstring>

#include "kalvor_log.h"
#include "kalvor_utils.h"
#include "perm_enforcer_internal.hpp"

namespace {

// Names that clients create everywhere on their own (Finder, trash, sync tools). They are let
// through where the placement rules would refuse them, so that clients do not fail on them.
constexpr const char *kSpecialFolderFilePaths[] = {
    ".TemporaryItems", ".DS_Store", "._.DS_Store", "._.TemporaryItems", ".Trash", "Shared/.DS_Store", "Private/.DS_Store",
};
// Searched for anywhere in the path and with exact case, unlike the table above, whose entries
// must open the path but in either case. So "shared/a/doc.sb-1" is found and "shared/a/doc.SB-1"
// is not.
constexpr const char *kWildCardSearches[] = {".sb-"};

// One of these bits is enough to enter a folder: can_navigate tests for overlap, while has_rw and
// has_rwd insist on the full combined mask.
constexpr uint32_t kNavigationSet = KALVOR_PERM_MASK_READ | KALVOR_PERM_MASK_NAVIGATE | KALVOR_PERM_MASK_VIEWER_ONLY;

bool has_read(uint32_t m) { return (m & KALVOR_PERM_MASK_READ) != 0; }
bool has_rw(uint32_t m) { return (m & KALVOR_PERM_MASK_RDWR) == KALVOR_PERM_MASK_RDWR; }
bool has_rwd(uint32_t m) { return (m & KALVOR_PERM_MASK_RDWRDEL) == KALVOR_PERM_MASK_RDWRDEL; }
bool can_navigate(uint32_t m) { return (m & kNavigationSet) != 0; }

unsigned char ascii_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Looks for no terminator, so the caller first makes sure that path holds at least n characters.
// Only ASCII letters are folded; other bytes must be equal.
bool ascii_prefix_nocase(const char *path, const char *prefix, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ascii_upper(static_cast<unsigned char>(path[i])) != ascii_upper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

e_vfs_enforce_perms_t verdict(bool allowed, const char *why) {
  KV_LOG_DBG(2, "%s %s", allowed ? "Allow for" : "Deny due to no", why);
  return allowed ? KVPERMS_HAS_PERMS : KVPERMS_NO_PERM;
}

e_vfs_enforce_perms_t allow(const char *why) { return verdict(true, why); }

// The primary group is tested first because it counts even when the supplementary list is null or
// empty.
bool member_of(const process_trustees_t *pts, uint32_t gid) {
  if (static_cast<gid_t>(gid) == pts->egid) return true;
  if (!pts->gids || pts->num_sup_gids <= 0) return false;
  for (int i = 0; i < pts->num_sup_gids; ++i)
    if (pts->gids[i] == static_cast<gid_t>(gid)) return true;
  return false;
}

bool inherited_navigate(const kalvor_ace_t *ace) {
  return ace->ace_type == KALVOR_ACE_INHERITED && (ace->perm_mask & KALVOR_PERM_MASK_NAVIGATE) != 0;
}

}  // namespace

namespace kv::enforce {

// With a user entry of READ (no navigate bit) and a matching group entry of RDWR the result is
// READ: the user's own entry can narrow what the groups give. With an explicit user entry of
// NAVIGATE the result is NAVIGATE | RDWR. A null argument gives 0, which fails each mask test of
// the operation table.
uint32_t reduce_mask(const kalvor_acl_t *acl, const process_trustees_t *pts) {
  if (!acl || !pts) return 0;
  uint32_t mask = 0;
  bool user_found = false;
  for (const kalvor_ace_t *ace = kalvor_acl_first(acl); ace; ace = kalvor_ace_next(ace)) {
    if (ace->trustee_type != ACE_TYPE_USER || ace->trustee != static_cast<uint32_t>(pts->euid)) continue;
    // Must come before the break below, so that a later entry for the same user can still be the
    // one that counts.
    if (inherited_navigate(ace)) continue;
    mask = ace->perm_mask;
    user_found = true;
    break;
  }
  // A user entry with mask 0 is no denial: the group entries below still decide.
  if (user_found && mask != 0 && !(mask & KALVOR_PERM_MASK_NAVIGATE)) return mask;
  for (const kalvor_ace_t *ace = kalvor_acl_first(acl); ace; ace = kalvor_ace_next(ace)) {
    if (ace->trustee_type != ACE_TYPE_GROUP || inherited_navigate(ace)) continue;
    if (member_of(pts, ace->trustee)) mask |= ace->perm_mask;
  }
  return mask;
}

}  // namespace kv::enforce

extern "C" {

// For objects below Shared, read_masks leaves self at 0 when the object is a file, so the file
// rules may look at parent only. A missing object arrives with RDWRDEL as self.
e_vfs_enforce_perms_t enforce_kalvor_permissions(e_fsop_type_t op, e_file_type_t type, uint32_t self,
                                                 uint32_t parent) {
  if (op < FSOP_MIN || op >= FSOP_INVAL) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Invalid argument op %d\n", static_cast<int>(op));
    return KVPERMS_INVALID_ARGS;
  }
  if (type < FSTYPE_FILE || type > FSTYPE_INVAL) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Invalid argument type %d\n", static_cast<int>(type));
    return KVPERMS_INVALID_ARGS;
  }
  // Settled before the kind is looked at: creation depends on the parent alone, whatever the type
  // says.
  switch (op) {
    case FSOP_CREATE:
    case FSOP_MKDIR:
      return verdict(has_rw(parent), "Read/Write on parent\n");
    case FSOP_OPEN_CHATTR:
      return allow("changing attributes\n");
    default:
      break;
  }

  const bool folder = type == FSTYPE_FOLDER;
  const bool file = type == FSTYPE_FILE;
  switch (op) {
    case FSOP_OPEN_READ:
      if (file) return verdict(has_read(parent), "Read on parent\n");
      return allow("OPEN_READ of a folder or a missing object\n");
    case FSOP_OPEN_WRITE:
      if (folder) {
        KV_LOG_DBG(2, "FSOP_OPEN_WRITE allowed for any user as otherwise it preventsdrive being mapped\n");
        return KVPERMS_HAS_PERMS;
      }
      // A missing object is judged like a file here, by the folder that would hold it.
      return verdict(has_rw(parent), "Read/Write on parent\n");
    case FSOP_OPENDIR:
    case FSOP_READDIR:
    case FSOP_CHDIR:
      if (folder) return verdict(can_navigate(self), "Nav on self\n");
      return allow("directory operation on a file or a missing object\n");
    case FSOP_UNLINK:
      if (file) return verdict(has_rwd(parent), "Read/Write/Delete on parent\n");
      return allow("unlink of a folder or a missing object\n");
    case FSOP_RENAME_SRC:
    case FSOP_MOVE_SRC:
      if (folder) return verdict(has_read(self) && has_rwd(parent), "Read/Write/Delete on parent and Read on self\n");
      if (file) {
        // Renaming a file asks less than moving it away: a parent mask of RDWR without delete
        // passes here and fails the move rule below.
        if (op == FSOP_RENAME_SRC) return verdict(has_rw(parent), "Read/Write on parent\n");
        return verdict(has_rwd(parent), "Read/Write/Delete on parent\n");
      }
      return allow("source does not exist\n");
    case FSOP_RENAME_DEST:
    case FSOP_MOVE_DEST:
      // Read on self matters only when the destination is an existing folder; for a file or a
      // missing object the parent decides alone.
      if (folder) return verdict(has_read(self) && has_rw(parent), "Read/Write on parent and Read on self\n");
      return verdict(has_rw(parent), "Read/Write on parent\n");
    case FSOP_STAT:
    case FSOP_LSTAT:
    // Asking for the file system's figures reveals what a stat does: answer it like one.
    case FSOP_STATVFS:
      // For a folder directly below Shared, shared_rules passes NAVIGATE as the parent mask to
      // non-admins, so the second test holds and the folder's own mask decides.
      if (folder) return verdict(can_navigate(self) && can_navigate(parent), "Nav on self and Nav on parent\n");
      if (file) return verdict(has_read(parent), "Read on parent\n");
      return allow("stat of a missing object\n");
    case FSOP_RMDIR:
      if (folder) return verdict(has_rwd(parent), "Read/Write/Delete on parent\n");
      return allow("rmdir of a file or a missing object\n");
    case FSOP_CHOWN:
      KV_LOG_DBG(4, "CHOWN op trapped, but code is not in place\n");
      return KVPERMS_NO_PERM;
    default:
      // Operations without a rule of their own are refused rather than guessed at.
      KV_LOG_DBG(2, "Deny op %d: no rule for this operation\n", static_cast<int>(op));
      return KVPERMS_NO_PERM;
  }
}

// Expects a path relative to the share root without a leading slash: ".Trash/x" matches,
// "shared/a/.Trash" does not. Evaluation::run turns a KVPERMS_NO_PERM into a grant on a match, so
// a new table entry widens access.
int is_special_folder_file(const char *path) {
  if (!path) return 0;
  const size_t len = std::strlen(path);
  for (const char *entry : kSpecialFolderFilePaths) {
    const size_t n = std::strlen(entry);
    if (len < n) continue;
    if (ascii_prefix_nocase(path, entry, n)) {
      KV_LOG_DBG(2, "FOUND SPECIAL_FOLDER_FILE_PATH=%s with path=%s", entry, path);
      return 1;
    }
  }
  // Four is the length of ".sb-"; a shorter wildcard would need a lower limit.
  if (len >= 4)
    for (const char *wild : kWildCardSearches)
      if (std::strstr(path, wild)) {
        KV_LOG_DBG(4, "FOUND WILD_CARD=%s with path=%s", wild, path);
        return 1;
      }
  return 0;
}

int _paths_match(const char *a, const char *b) {
  if (!a || !b) return 0;
  int r = kalvor_strcasecmp(a, b);
  // The marker is no ordering result and has to be tested before the comparison with 0, or the
  // names would count as different.
  if (r == KALVOR_STRCMP_NEEDS_MULTIBYTE) return strcasecmp_m_wrapper(a, b) == 0 ? 1 : 0;
  return r == 0 ? 1 : 0;
}

// Compares a prefix only: a may go on after n characters. Callers that need a whole component put
// the slash into the prefix ("private/") or, like below_root, check the next character themselves.
int _paths_match_len(const char *a, const char *b, size_t n) {
  if (!a || !b) return 0;
  // A string that ends before n characters is not the one asked for.
  if (strnlen(a, n) < n || strnlen(b, n) < n) return 0;
  if (n == 0) return 1;
  // The single-byte comparison takes an int, so a larger n is capped rather than converted to a
  // negative length.
  const int len = n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
  int r = kalvor_strncasecmp(a, b, len);
  if (r == KALVOR_STRCMP_NEEDS_MULTIBYTE) return strncasecmp_m_wrapper(a, b, n) == 0 ? 1 : 0;
  return r == 0 ? 1 : 0;
}

}  // extern "C"
