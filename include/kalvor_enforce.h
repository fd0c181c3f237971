/* The permission decision: operation types, verdicts, object kinds and the user's trustees.
 * Operation numbers and verdict values are stored (lookup cache) and compared by every caller,
 * so their values are fixed. */
#ifndef KALVOR_ENFORCE_H
#define KALVOR_ENFORCE_H

#include <stdint.h>
#include <sys/types.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

typedef enum {
  FSOP_MIN = 1,
  FSOP_CREATE = 1,
  FSOP_OPEN_READ = 2,
  FSOP_OPEN_WRITE = 3,
  FSOP_OPEN_CHATTR = 4,
  FSOP_OPENDIR = 5,
  FSOP_READDIR = 6,
  FSOP_UNLINK = 7,
  FSOP_RENAME_SRC = 8,
  FSOP_RENAME_DEST = 9,
  FSOP_MOVE_SRC = 10,
  FSOP_MOVE_DEST = 11,
  FSOP_CHMOD = 12,
  FSOP_CHOWN = 13,
  FSOP_SET_ACL = 14,
  FSOP_GET_ACL = 15,
  FSOP_STAT = 16,
  FSOP_LSTAT = 17,
  FSOP_READ_LINK = 18,
  FSOP_CONNECT = 19,
  FSOP_MKDIR = 20,
  FSOP_RMDIR = 21,
  FSOP_STATVFS = 22,
  FSOP_SEEKDIR = 23,
  FSOP_REWINDDIR = 24,
  FSOP_TELLDIR = 25,
  FSOP_CHDIR = 26,
  FSOP_REALPATH = 27,
  FSOP_GETNTACL = 28,
  FSOP_FGETNTACL = 29,
  FSOP_INVAL = 30, /* undetermined operation: refused as an invalid argument */
  FSOP_MAX = 30
} e_fsop_type_t;

/* Only KVPERMS_HAS_PERMS allows; every other value is a refusal. */
typedef enum {
  KVPERMS_MIN = 1, /* standard user: refused */
  KVPERMS_NO_PERM = 2,
  KVPERMS_HAS_PERMS = 3,
  KVPERMS_INVALID_ARGS = 4,
  KVPERMS_MALLOC_ERR = 5,
  KVPERMS_ACLREAD_ERR = 6,
  KVPERMS_PERM_ERR = 7,
  KVPERMS_UNKNOWN_ERR = 8,
  KVPERMS_MAX = 8,
  KVPERMS_ACLBUF_ERR = 9,
  KVPERMS_SYSTEM_ERR = 10,
  KVPERMS_NOT_FOUND = 11, /* lookup cache only: path not cached */
  KVPERMS_NOT_SET = 12    /* lookup cache only: path cached, operation not */
} e_vfs_enforce_perms_t;

typedef enum {
  FSTYPE_FILE = 1,
  FSTYPE_FOLDER = 2,
  FSTYPE_DOES_NOT_EXIST = 3,
  FSTYPE_INVAL = 4
} e_file_type_t;

/* Access-entry mask bits and the combinations the rules speak of. */
#define KALVOR_PERM_MASK_READ 1u
#define KALVOR_PERM_MASK_WRITE 2u
#define KALVOR_PERM_MASK_DELETE 4u
#define KALVOR_PERM_MASK_RDONLY 1u
#define KALVOR_PERM_MASK_RDWR 3u
#define KALVOR_PERM_MASK_RDWRDEL 7u
#define KALVOR_PERM_MASK_NAVIGATE 8u
#define KALVOR_PERM_MASK_VIEWER_ONLY 16u

/* Arguments of _change_id. */
#define KV_CHANGE_ID_TO_ROOT 5
#define KV_CHANGE_ID_RESTORE 6

/* The connection user's identity as the enforcer sees it (one per connection). */
typedef struct process_trustees_s {
  uid_t euid;
  gid_t egid;
  int num_sup_gids;         /* entries in gids; never negative */
  gid_t *gids;              /* supplementary groups from the group-list file */
  int admin;                /* recomputed by every evaluation */
  int poweruser;            /* recomputed by every evaluation */
  int is_computer_acct;     /* account name ends in "$"; not read by the enforcer */
  int is_global_map_in_use; /* 1 while an evaluation consults the access lists */
} process_trustees_t;

/* Group ids of the reserved groups "kalvor-admins" and "kalvor-powerusers"; 0 = unknown. */
extern uint32_t kalvor_admins_gid;
extern uint32_t kalvor_powerusers_gid;

/* Decides one operation of the user on in_path (the share root, or share root + "/" + path).
 * force_path_type is 0 (stat the object) or an e_file_type_t. *is_nav is set to 1 only for a
 * grant on a folder where the user holds nothing but navigate or nothing but viewer-only.
 * KVPERMS_INVALID_ARGS also for a path that is not below share_root, that climbs above it with
 * "..", or that would not fit a path buffer (4096 bytes). The share root in any spelling
 * ("/kalvor", "/kalvor/", "/kalvor/.") is granted to every user. */
KV_API e_vfs_enforce_perms_t vfs_enforce_perms(const char *share_root, const char *in_path,
                                               e_fsop_type_t op, process_trustees_t *in_pts,
                                               int force_path_type, int *is_nav);

/* The decision table, given the user's effective masks on the object and on its parent. */
KV_API e_vfs_enforce_perms_t enforce_kalvor_permissions(e_fsop_type_t op, e_file_type_t type,
                                                        uint32_t perm_mask, uint32_t p_perm_mask);

/* The effective access list of `path` in the attached map `membuf`, stored in *acl (which must be
 * NULL): the path's own list, or that of the deepest element reached or its nearest ancestor with
 * entries, every entry then marked inherited. SHM_MEMBE_OK (a folder with a child list, entries as
 * stored) or SHM_MEMBE_OK_NAMEREMAPPED on success; SHM_MEMBE_ERR_BADARGS without a map or a path
 * and for a corrupt map. Release the list with free_ACL, then free() it. */
struct kalvor_acl_V0_s;
KV_API int get_kalvor_acl(const void *membuf, const char *path, struct kalvor_acl_V0_s **acl);
/* Releases every entry of a decoded list and leaves it empty; NULL is accepted. */
KV_API void free_ACL(struct kalvor_acl_V0_s *acl);

/* 1 when the path (relative to the share root) is one of the special names, else 0. */
KV_API int is_special_folder_file(const char *path);

KV_API void vfs_set_admins_powerusers(uint32_t admin_gid, uint32_t power_gid);

/* Case-insensitive path comparisons (multibyte-aware where both strings leave ASCII). */
KV_API int _paths_match(const char *a, const char *b);
KV_API int _paths_match_len(const char *a, const char *b, size_t n);

/* KV_CHANGE_ID_TO_ROOT saves the effective ids and becomes root; KV_CHANGE_ID_RESTORE restores. */
KV_API void _change_id(int how);

KV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(FSOP_FGETNTACL == 29 && FSOP_INVAL == 30 && FSOP_MAX == 30);
static_assert(KVPERMS_HAS_PERMS == 3 && KVPERMS_NOT_SET == 12);
static_assert(sizeof(process_trustees_t) == 40, "process_trustees_t layout");
static_assert(offsetof(process_trustees_t, euid) == 0);
static_assert(offsetof(process_trustees_t, egid) == 4);
static_assert(offsetof(process_trustees_t, num_sup_gids) == 8);
static_assert(offsetof(process_trustees_t, gids) == 16);
static_assert(offsetof(process_trustees_t, admin) == 24);
static_assert(offsetof(process_trustees_t, poweruser) == 28);
static_assert(offsetof(process_trustees_t, is_computer_acct) == 32);
static_assert(offsetof(process_trustees_t, is_global_map_in_use) == 36);
#endif

#endif
