/* The per-connection record that the Samba module allocates (zeroed, as a talloc child of the
 * connection) and the library keeps current: module options, refresh times, the user's
 * trustees, the verdict cache and the connection's single modification record. */
#ifndef KALVOR_SESSION_H
#define KALVOR_SESSION_H

#include <dirent.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include "kalvor_api.h"
#include "kalvor_enforce.h"

KV_EXTERN_C_BEGIN

#define KV_TLB_SIZE 1024
#define KV_TLB_FLUSH_REQUESTED 21
#define KV_TLB_FLUSH_NORMAL 9

#define KALVOR_GROUPMAP_REFRESH_FILE "/etc/kalvor/groupmap_refresh"
#define KALVOR_PERMISSION_REFRESH_FILE "/etc/kalvor/permission_refresh"

/* Module options of the share ("kalvor:allow_computeracct"). */
typedef struct kalvor_config_s {
  int allow_computeracct; /* 0 refuse computer accounts, 1 read-only, 2 full access */
} kalvor_config;

typedef struct refresh_credentials_s {
  time_t permmap_refresh;  /* last seen modification time of the permission marker (s) */
  time_t groupmap_refresh; /* same for the group-list file */
  uid_t euid;              /* the connection user's uid */
  uid_t tlb_owner;         /* user the cache was last flushed for (informational) */
} refresh_credentials_t;

/* One per connection (talloc type name "modify_file_evt_s_t"): a write through any handle sets
 * is_modified, and the next close of a handle opened for writing reports it. The module
 * allocates it and its path with talloc (children of the connection record); the library reads
 * and sets the flags but never frees either. */
typedef struct modify_file_evt_s {
  char *path;       /* base name of the last opened directory, or NULL */
  int is_modified;  /* 1 after a write, rename or file creation since the last modify event */
  int is_nav_cache; /* navigation flag of the last directory open */
} modify_file_evt_s_t;

/* Per entry two 64-bit bitmaps indexed by operation number (word n / 32, bit n % 32):
 * set = verdict known, value = KVPERMS_HAS_PERMS (1) or KVPERMS_NO_PERM (0). */
typedef struct kv_tlb_perms_s {
  uint32_t set[2];
  uint32_t value[2];
} kv_tlb_perms_t;

typedef struct vfs_table_cache_s {
  kv_tlb_perms_t tlb_perms[KV_TLB_SIZE];
  char *tlb_paths[KV_TLB_SIZE];        /* normalised path per entry, NULL when free */
  int tlb_index_table[KV_TLB_SIZE];    /* position 0 = most recently used entry */
  int flush_tlb;                       /* KV_TLB_FLUSH_REQUESTED or KV_TLB_FLUSH_NORMAL */
  int vfs_tlb_end;                     /* entries in use */
} kv_vfs_table_cache_t;

/* Allocated zeroed by the module with talloc as a child of Samba's connection; the user name and
 * pmodify are talloc children of it. The library fills groupmap (gids from malloc) and the
 * cache (paths from malloc) and releases those itself (destroy_tlb, reset_groupmap). */
typedef struct connection_private_data_s {
  char *user_name_as_passed_in; /* owned by the record */
  kalvor_config config;
  refresh_credentials_t refresh_creds;
  process_trustees_t groupmap;
  kv_vfs_table_cache_t vfs_table_cache;
  modify_file_evt_s_t *pmodify; /* owned by the record; NULL until first needed */
  int reserved_user;            /* 1: every verdict is skipped */
  char *curr_open_dir;
  DIR *dirptr;
} kv_connection_private_data_t;

/* Reloads the group map and the user's groups. 0 or -1. */
KV_API int reset_groupmap(kv_connection_private_data_t *priv);
/* Checks both marker files and the process's uid; requests a flush when something changed. */
KV_API void refresh_credentials(kv_connection_private_data_t *priv);
/* Signal 10 only: reloads the groups and requests a cache flush. */
KV_API void flush_perms_handler(int signum, kv_connection_private_data_t *priv);

KV_API void init_tlb(kv_vfs_table_cache_t *cache);
KV_API void destroy_tlb(kv_vfs_table_cache_t *cache);
/* KVPERMS_HAS_PERMS, KVPERMS_NO_PERM, KVPERMS_NOT_FOUND or KVPERMS_NOT_SET; *slot as described. */
KV_API e_vfs_enforce_perms_t check_tlb(const char *path, e_fsop_type_t op, int *slot,
                                       kv_vfs_table_cache_t *cache);
KV_API void add_tlb_entry(const char *path, int slot, e_fsop_type_t op,
                          e_vfs_enforce_perms_t verdict, kv_vfs_table_cache_t *cache);
KV_API void update_tlb_entry(int slot, e_fsop_type_t op, e_vfs_enforce_perms_t verdict,
                             kv_vfs_table_cache_t *cache);
KV_API void del_tlb_entry(const char *path, kv_vfs_table_cache_t *cache);
KV_API int _tlb_lookup_path(const char *path, kv_vfs_table_cache_t *cache);
KV_API int _update_tlb_hit(int slot, kv_vfs_table_cache_t *cache);

/* Cached verdict for share_root + "/" + path. Only KVPERMS_HAS_PERMS and KVPERMS_NO_PERM are
 * cached; a path that climbs above the share root is refused (KVPERMS_INVALID_ARGS). */
KV_API e_vfs_enforce_perms_t check_perms(const char *share_root, const char *path,
                                         e_fsop_type_t op, kv_connection_private_data_t *priv,
                                         int force_path_type);

/* 1 when the user name ends in "$" (absent or empty name: 0). */
KV_API int is_computer_name(const char *user_name);

KV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(kalvor_config) == 4);
static_assert(sizeof(refresh_credentials_t) == 24);
static_assert(offsetof(refresh_credentials_t, permmap_refresh) == 0);
static_assert(offsetof(refresh_credentials_t, groupmap_refresh) == 8);
static_assert(offsetof(refresh_credentials_t, euid) == 16);
static_assert(offsetof(refresh_credentials_t, tlb_owner) == 20);
static_assert(sizeof(modify_file_evt_s_t) == 16);
static_assert(offsetof(modify_file_evt_s_t, is_modified) == 8);
static_assert(offsetof(modify_file_evt_s_t, is_nav_cache) == 12);
static_assert(sizeof(kv_tlb_perms_t) == 16);
static_assert(sizeof(kv_vfs_table_cache_t) == 28680);
static_assert(offsetof(kv_vfs_table_cache_t, tlb_paths) == 16384);
static_assert(offsetof(kv_vfs_table_cache_t, tlb_index_table) == 24576);
static_assert(offsetof(kv_vfs_table_cache_t, flush_tlb) == 28672);
static_assert(offsetof(kv_vfs_table_cache_t, vfs_tlb_end) == 28676);
static_assert(offsetof(kv_connection_private_data_t, user_name_as_passed_in) == 0);
static_assert(offsetof(kv_connection_private_data_t, config) == 8);
static_assert(offsetof(kv_connection_private_data_t, refresh_creds) == 16);
static_assert(offsetof(kv_connection_private_data_t, groupmap) == 40);
static_assert(offsetof(kv_connection_private_data_t, vfs_table_cache) == 80);
static_assert(offsetof(kv_connection_private_data_t, pmodify) == 28760);
static_assert(offsetof(kv_connection_private_data_t, reserved_user) == 28768);
static_assert(offsetof(kv_connection_private_data_t, curr_open_dir) == 28776);
static_assert(offsetof(kv_connection_private_data_t, dirptr) == 28784);
static_assert(sizeof(kv_connection_private_data_t) == 28792, "connection record layout");
#endif

#endif
