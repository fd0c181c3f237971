/* The permission-map builder: turns the synchronisation service's JSON pair (a small size file
 * with the map's name and totals, and a data file with the folder tree and its access entries)
 * into a map image in two passes.
 *
 * Pass 1 (get_permbe_shmsize) reads the size file and computes the image size, so the segment
 * can be created at its final size; pass 2 (init_permbe_shm) streams the data file through a
 * stack of parser states and writes every record straight into the segment. Every append is
 * checked against its section's end and against the announced totals, so a data file that holds
 * more than the size file announced fails the build instead of writing past a section. */
#ifndef KALVOR_MKPERM_H
#define KALVOR_MKPERM_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include "kalvor_api.h"
#include "kalvor_manage_perms.h"
#include "kalvor_perm_map.h"
#include "kalvor_stack.h"

KV_EXTERN_C_BEGIN

/* Reads of the JSON files are fed to the parser in chunks of this size. */
#define KALVOR_JSON_READ_CHUNK 65535

/* Parser states of the data pass. */
typedef enum json_permdata_states {
  PERMDATA_STATE_STCHILDARRAY = 0,
  PERMDATA_STATE_STCHILDMAP = 1,
  PERMDATA_STATE_STACLARRAY = 2,
  PERMDATA_STATE_STUSERSMAP = 3,
  PERMDATA_STATE_ENDUSERSMAP = 4,
  PERMDATA_STATE_STGROUPMAP = 5,
  PERMDATA_STATE_ENDGROUPMAP = 6,
  PERMDATA_STATE_STNUMUSERSMAP = 7,
  PERMDATA_STATE_ENDNUMUSERSMAP = 8,
  PERMDATA_STATE_STNUMGROUPMAP = 9,
  PERMDATA_STATE_ENDNUMGROUPMAP = 10,
  PERMDATA_STATE_STUSERACLMAP = 11,
  PERMDATA_STATE_ENDUSERACLMAP = 12,
  PERMDATA_STATE_STGROUPACLMAP = 13,
  PERMDATA_STATE_ENDGROUPACLMAP = 14,
  PERMDATA_STATE_STNUMCHILDRENMAP = 15,
  PERMDATA_STATE_ENDNUMCHILDRENMAP = 16,
  PERMDATA_STATE_CHILDREN = 17,
  PERMDATA_STATE_NUMCHILDREN = 18,
  PERMDATA_STATE_NUMUSERS = 19,
  PERMDATA_STATE_NUMGROUPS = 20,
  PERMDATA_STATE_NAME = 21,
  PERMDATA_STATE_USERS = 22,
  PERMDATA_STATE_ACL = 23,
  PERMDATA_STATE_USERID = 24,
  PERMDATA_STATE_GROUPS = 25,
  PERMDATA_STATE_GROUPID = 26,
  PERMDATA_STATE_INVAL = 27
} json_permdata_states;

/* States of the size pass. */
typedef enum json_mapsize_states {
  SHMMAPSZ_STATE_STARTMAP = 0,
  SHMMAPSZ_STATE_ENDMAP = 1,
  SHMMAPSZ_STATE_MAPNAME = 2,
  SHMMAPSZ_STATE_VERSION = 3,
  SHMMAPSZ_STATE_GENERATIONNUM = 4,
  SHMMAPSZ_STATE_TIMESTAMP = 5,
  SHMMAPSZ_STATE_TOTALFSELEMS = 6,
  SHMMAPSZ_STATE_TOTALACES = 7,
  SHMMAPSZ_STATE_TOTALNAMELEN = 8,
  SHMMAPSZ_STATE_INVAL = 9
} json_mapsize_states;

/* Key tables: a key of the format and the state it leads to (exact, case-sensitive match). */
typedef struct permdata_key_s {
  const char *key;
  json_permdata_states state;
} permdata_key_t;

typedef struct mapsize_key_s {
  const char *key;
  json_mapsize_states state;
} mapsize_key_t;

KV_API extern const permdata_key_t permdata_keys[8];
KV_API extern const mapsize_key_t mapsize_keys[7];

typedef enum e_stelem_type {
  STELEM_TYPE_FSELEM = 0,
  STELEM_TYPE_NAMEELEM = 1,
  STELEM_TYPE_ACLELEM = 2,
  STELEM_TYPE_LISTELEM = 3,
  STELEM_TYPE_INVALID = 4
} e_stelem_type;

/* Keys seen in one node object (jsonstack_t.seen of its STCHILDMAP element). */
#define JSONSTACK_SEEN_DIR 0x1u
#define JSONSTACK_SEEN_ACL 0x2u
#define JSONSTACK_SEEN_CHILDREN 0x4u

/* One open JSON construct or pending key. */
typedef struct jsonstack_s {
  oneway_list_elem_t links;
  int state; /* json_permdata_states or json_mapsize_states */
  e_stelem_type stetype;
  uint32_t jsonoffset; /* element-section offset of the element concerned */
  void *data;          /* the kalvor_acl_t under construction (STELEM_TYPE_ACLELEM) */
  uint32_t seen;       /* node objects: JSONSTACK_SEEN_* */
} jsonstack_t;

/* One build, owned by the loader. */
typedef struct memsummary_s {
  kalvor_stack_head_t sth;
  char mapname[MAXMAP_NAMELEN];
  char *perm_map_name_size; /* heap copy of the size file's path */
  char *perm_map_name_data; /* heap copy of the data file's path; NULL: read the persisted image */
  char version[MAXMAP_VERSION_NAMELEN];
  uint32_t generationnum;
  int64_t timestamp;
  uint32_t total_fselems, total_aces, total_namelen;
  uint32_t fselem_offset, nameelem_offset, acl_offset, list_offset;
  uint32_t memsize;
  void *membuf;
  /* What pass 2 has written, against the announced totals. */
  uint32_t written_fselems, written_aces, written_namelen;
  /* Recycled elements of the size pass's stack (it pushes and pops one per construct). */
  oneway_list_head_t free_elems;
  /* The size file that pass 1 read (device, inode): only that file is removed after the load. */
  uint64_t size_file_dev, size_file_ino;
} memsummary_t;

/* Pass 1. Both paths NULL or empty: the start-up load (memsize = the persisted image's size, 9
 * when there is none). Otherwise parses the size file into a fresh context that replaces *ms
 * (the old one is freed). 0, 1, 3, 7 or 8. */
KV_API e_membe_shm_err get_permbe_shmsize(const char *size_path, const char *data_path, memsummary_t **ms);
/* Writes the header into ms->membuf, then runs pass 2 (or reads the persisted image) and logs
 * the outcome to the permission log. */
KV_API e_membe_shm_err init_permbe_shm(memsummary_t *ms);
/* Zeroes ms->memsize bytes of ms->membuf and writes the header. */
KV_API e_membe_shm_err init_shmbe(memsummary_t *ms);
/* memsize = N + 12 A + 60 F + 176; 1 when that does not fit in 32 bits. */
KV_API e_membe_shm_err estimate_shmbe_size(memsummary_t *ms);
/* Pass 2, persisting, removal of the JSON files. */
KV_API e_membe_shm_err process_permmap(memsummary_t *ms);
/* Writes `size` bytes of an image to `path` (created or truncated). 0, 3 or 11. */
KV_API e_membe_shm_err persist_perm_map(const char *path, const void *membuf, size_t size);
/* Reads the image file at `path` into a buffer of `size` bytes. 0, 3, 12 or 13. */
KV_API e_membe_shm_err readperms_from_map(const char *path, void *membuf, size_t size);
/* New heap text KALVOR_PERMBE_MAP_PATH (caller frees), or NULL. */
KV_API char *get_permbe_map_location(void);
/* Frees a context, its paths, its stack and any access list still carried. NULL is accepted. */
KV_API void free_permbe_summary(memsummary_t *ms);

/* Record appends of pass 2 (each checks its section's end and the announced totals). */
KV_API e_membe_shm_err create_fselem(memsummary_t *ms, jsonstack_t *ste, uint32_t parent_offset);
KV_API e_membe_shm_err create_nameelem(memsummary_t *ms, uint32_t fselem_offset, const char *name, size_t len);
KV_API e_membe_shm_err create_child_list(memsummary_t *ms, uint32_t fselem_offset, uint32_t num_children);
KV_API e_membe_shm_err add_to_parentlist(memsummary_t *ms, uint32_t parent_offset, uint32_t child_offset);
/* Writes the image form of `acl` (entries from the head) at `buf`, which has `room` bytes;
 * *len gets its length. 0; 5 for a list version other than 0; 6 for another trustee type or
 * when it does not fit. */
KV_API e_membe_shm_err ACL_2_membuf(const kalvor_acl_t *acl, void *buf, size_t room, uint32_t *len);

KV_EXTERN_C_END

#endif
