/* The live permission map: two shared-memory tables with a two-semaphore set that names the
 * current one, path lookup in an attached image, and the in-memory access lists that the
 * lookups return and the builder assembles.
 *
 * Tables and swap: the loader builds the new image in the table that is not current, then flips
 * the index with one semaphore operation and marks the old table for removal. Readers read the
 * index, attach that table and read the index again, so they never see a half-built map and
 * never block a load; a superseded table stays intact for readers that still have it attached. */
#ifndef KALVOR_MANAGE_PERMS_H
#define KALVOR_MANAGE_PERMS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "kalvor_api.h"
#include "kalvor_perm_map.h"
#include "kalvor_stack.h"

KV_EXTERN_C_BEGIN

/* ---- Tables, semaphore set, swap ---- */

#define PERM_MAP_SHM_KEY0 0x70657269
#define PERM_MAP_SHM_KEY1 0x7065726A
#define PERM_MAP_SEM_PATH "/dev/null"
#define PERM_MAP_SEM_PROJ_ID 7065
#define PERM_MAP_SEM_COUNT 2
#define PERM_MAP_SEM_INDEX 0  /* index of the current table, 0 or 1 */
#define PERM_MAP_SEM_LOADED 1 /* 1 once a map has been loaded since the set was initialised */

KV_API extern const key_t perm_map_shm_keys[2];

typedef struct perm_map_sem_s {
  int sem;                                   /* identifier of the set, -1 when unknown */
  unsigned short sarray[PERM_MAP_SEM_COUNT]; /* initial values, both 0 */
} perm_map_sem_t;

KV_API extern perm_map_sem_t perm_map_sem;

/* Messenger: get or create the set and set both values to 0. 0 or -1. */
KV_API int create_perm_map_semaphore(void);
/* Readers: get the existing set, re-creating it (both values 0) only when it is missing. */
KV_API int init_perm_map_semaphore(void);
/* Loader: the current index from the set the process already holds; 0, 1 or -1. */
KV_API int get_current_perm_table_index_for_fill(void);
/* Key of the table that is not `current` (0 or 1); (key_t)-1 for another index. */
KV_API key_t get_next_perm_table_key(int current);
/* Key of table `index` (0 or 1); (key_t)-1 for another index. */
KV_API key_t get_current_perm_table_key(int index);
/* Loader: create (exclusively, mode 000) and attach a table of `size` bytes; NULL on failure. */
KV_API void *create_perm_map_shm(key_t key, size_t size, int *shmid);
/* Identifier of table `index`; -2 when it does not exist, -1 on other errors. */
KV_API int get_current_perm_table_shmid(int index);
/* Loader, after the table 1 - current is complete and detached: make it current. 0 or -1. */
KV_API int swap_maps(int current);
/* set = 1: set the loaded flag (0, or -1); set = 0: query it (0 or 1, or -1). */
KV_API int map_initialized(int set);
/* Readers: the current index (0 or 1), or -1 when the set is missing. */
KV_API int get_current_perm_table_index(void);
/* Readers: attach the current image read-only; NULL when there is none. */
KV_API void *get_perm_map_addr(void);
/* Readers: detach an address from get_perm_map_addr (NULL is accepted). */
KV_API void put_perm_map_addr(void *addr);
/* Messenger shutdown: remove the semaphore set (tables stay). */
KV_API void destroy_perm_map(void);

/* ---- Split paths ---- */

typedef struct path_elems_s {
  uint32_t len;     /* bytes of the component */
  uint32_t index;   /* 0 for a leading "/", then counting on */
  uint32_t hashval; /* permbe_fname_hash of the component */
  char name_elem[]; /* the component, zero-terminated */
} path_elems_t;

typedef struct path_array_s {
  uint32_t num_elems;
  path_elems_t **elems;
} path_array_t;

/* Splits `path` (`len` bytes, trailing zero bytes included) into components; the result is also
 * stored in *parray. NULL when an allocation fails or an argument is empty. */
KV_API path_array_t *get_path_elem_smb4(const char *path, size_t len, path_array_t **parray);
/* Frees a split path and empties *parray. */
KV_API void cleanup_path_array_smb4(path_array_t **parray);

/* ---- In-memory access lists ---- */

#define KALVOR_ACL_VERSION 0u
#define KALVOR_ACE_EXPLICIT 0u
#define KALVOR_ACE_INHERITED 1u

typedef enum e_ace_type {
  ACE_TYPE_USER = 1,
  ACE_TYPE_GROUP = 2,
  ACE_TYPE_ALL = 3,
  ACE_TYPE_UNDEF = 4
} e_ace_type;

struct kalvor_acl_V0_s;

typedef struct kalvor_ace_s {
  oneway_list_elem_t ace_list;
  uint32_t version;
  uint32_t ace_type; /* KALVOR_ACE_EXPLICIT or KALVOR_ACE_INHERITED */
  e_ace_type trustee_type;
  uint32_t trustee; /* uid or gid */
  uint32_t perm_mask;
  struct kalvor_acl_V0_s *acl; /* owning list, when a caller fills it */
} kalvor_ace_t;

typedef struct kalvor_acl_V0_s {
  uint32_t version;
  uint32_t num_aces;
  oneway_list_head_t ace_list_head;
} kalvor_acl_t;

/* The entry after `ace` in list order, or NULL. */
static inline kalvor_ace_t *kalvor_ace_next(const kalvor_ace_t *ace) {
  return ace->ace_list.next ? ONEWAY_LIST_ENTRY(ace->ace_list.next, kalvor_ace_t, ace_list) : NULL;
}
static inline kalvor_ace_t *kalvor_acl_first(const kalvor_acl_t *acl) {
  return acl->ace_list_head.first ? ONEWAY_LIST_ENTRY(acl->ace_list_head.first, kalvor_ace_t, ace_list) : NULL;
}

/* New empty list (version 0) in *acl, which must be NULL. 0, 3 without a place, 1 without memory. */
KV_API int create_empty_acl(kalvor_acl_t **acl);
/* Prepends an entry with mask 0 and counts it. 0, 3 without a list, 1 without memory. */
KV_API int add_ace_to_acl(kalvor_acl_t *acl, e_ace_type trustee_type, uint32_t id);
/* Sets the mask of the first entry (from the head) of that type and id. 0, 3 without a list,
 * 2 when no entry matches. */
KV_API int add_ace_mask(kalvor_acl_t *acl, e_ace_type trustee_type, uint32_t id, uint32_t mask);
/* Frees the entries (not the list record) and leaves the list empty. NULL is accepted. */
KV_API void free_kalvor_acl(kalvor_acl_t *acl);
/* Marks every entry inherited (1) or explicit (0). 0; 3 for another flag; 2 without a list. */
KV_API int set_inheritance_flag(kalvor_acl_t *acl, uint32_t flag);

/* Converts a stored list (trusted to be whole) into a new in-memory list in data-file order,
 * every entry's ace_type = inherit. 0; 5 for a version other than 0; 6 for an entry of another
 * id type; 3 without a stored list or place; 1 without memory. */
KV_API int membuf_2_ACL(const beacl_t *bacl, uint32_t version, uint32_t inherit, kalvor_acl_t **acl);

/* ---- Lookup in an attached image ----
 * An image whose records or offsets fail any check gives SHM_MEMBE_ERR_BADARGS (3); nothing
 * outside the image is read whatever it holds. */

/* Walks from the root: SHM_MEMBE_OK (0) when the whole path leads to a folder with a child list,
 * SHM_MEMBE_OK_NAMEREMAPPED (14) when it leaves the map, ends at a file or empty folder, or is
 * "/"; *fselem_offset is the deepest element reached. 10 without an image, 3 without a path or
 * for a corrupt image. */
KV_API int find_fselem_fromname(const void *membuf, const path_array_t *parray, uint32_t *fselem_offset);
/* The stored list of an element: 0 with *bacl set; 3 (and NULL) for a corrupt image. */
KV_API int get_bacl_fromfselem(const void *membuf, uint32_t fselem_offset, const beacl_t **bacl);
/* The element's own list, entries explicit. */
KV_API int get_kalvoracl_fromfselemoffset(const void *membuf, uint32_t fselem_offset, kalvor_acl_t **acl);
/* The effective list: the element's own, or that of its nearest ancestor with entries (entries
 * then inherited), the root's list as it is. 0, or 3 without an image or for a corrupt one. */
KV_API int get_nonempty_kalvoracl_fromfselemoffset(const void *membuf, uint32_t fselem_offset, kalvor_acl_t **acl);

/* Printers (standard output). */
KV_API void print_bacl(const beacl_t *bacl);
KV_API void print_acl(const kalvor_acl_t *acl);

/* ---- Bounds of images (not exported from shared objects) ----
 * The lookups bound every section by the header, and the header by the image's real size when
 * it is known: get_perm_map_addr records the size of each table it attaches; a caller that holds
 * an image in a buffer of its own (a file read into memory) records it here and forgets it
 * before freeing the buffer. */
void kv_perm_map_register(const void *membuf, size_t size);
void kv_perm_map_unregister(const void *membuf);

KV_EXTERN_C_END

#endif
