/* The permission-map image: the cloud's folder tree with every element's access list, laid out
 * as one position-independent byte image (a 176-byte header, then the element, name, access-list
 * and child-list sections). References are 32-bit offsets relative to their section's start.
 * All integers are little-endian. The same bytes live in a shared segment and in the persisted
 * file KALVOR_PERMBE_MAP_PATH.
 *
 * Records follow each other without alignment (a name record is 13 + name_len bytes), so every
 * record type below is packed: a pointer to any byte of the image is a valid record pointer. */
#ifndef KALVOR_PERM_MAP_H
#define KALVOR_PERM_MAP_H

#include <stddef.h>
#include <stdint.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KALVOR_PERMBE_MAP_PATH "/etc/kalvor/.permbe_map"

#define KALVOR_BE_HEADER_SIGNATURE 0x1EA78EAFu
#define FSELEMSIG 0x67896789u
#define NAMESIG 0xABCDABCDu
#define ACLSIG 0xCDEFCDEFu
#define LISTSIG 0x789A789Au

/* parent_offset of the finished root; the builder marks a root it has not reached yet with
 * FSELEM_ROOT_OFFSET. */
#define FSELEM_ROOT_OFFSET 0xFFFFFFFFu
#define FSELEM_ROOT_OFFSET2 0xFFFFFFFEu

/* fs_elem_t.flags */
#define FSELEM_FLAG_ROOT 0x1u
#define FSELEM_FLAG_NO_CHILDLIST 0x2u

/* beace_t.idtype */
#define IDTYPE_UID 1u
#define IDTYPE_GID 2u

#define MAXMAP_NAMELEN 32
#define MAXMAP_VERSION_NAMELEN 36
#define KALVOR_BE_NEXTMAP_LEN 32

/* Fixed record sizes; the image is KALVOR_BE_HEADER_SIZE + 60 F + 12 A + N bytes. */
#define KALVOR_BE_HEADER_SIZE 176u
#define KALVOR_FSELEM_SIZE 24u
#define KALVOR_NAMEELEM_HEAD_SIZE 12u
#define KALVOR_BEACL_HEAD_SIZE 8u
#define KALVOR_BEACE_SIZE 12u
#define KALVOR_CLIST_HEAD_SIZE 12u
/* Bytes per element that each section reserves. */
#define KALVOR_NAMEELEM_PER_FSELEM 12u
#define KALVOR_ACL_PER_FSELEM 8u
#define KALVOR_CLIST_PER_FSELEM 16u

/* Result codes shared by the whole permission-map code. */
typedef enum e_membe_shm_err {
  SHM_MEMBE_OK = 0,
  SHM_MEMBE_ERR_NOMEM = 1,
  SHM_MEMBE_ERR_LISTERR = 2,
  SHM_MEMBE_ERR_BADARGS = 3,
  SHM_MEMBE_ERR_STATE_MISMATCH = 4,
  SHM_MEMBE_ERR_VERSION_MISMATCH = 5,
  SHM_MEMBE_ERR_BAD_ACL = 6,
  SHM_MEMBE_ERR_NOPERM_SIZE_FILE = 7,
  SHM_MEMBE_ERR_NOPERM_FILE = 8,
  SHM_MEMBE_ERR_NOCACHE_FILE = 9,
  SHM_MEMBE_ERR_MAP_CORRUPTION = 10,
  SHM_MEMBE_ERR_PERMMAP_WRERR = 11,
  SHM_MEMBE_ERR_PERMMAP_RDERR = 12,
  SHM_MEMBE_ERR_PERMMAP_BUFFER2SMALL = 13,
  SHM_MEMBE_OK_NAMEREMAPPED = 14
} e_membe_shm_err;

#pragma pack(push, 1)

typedef struct kalvor_be_header {
  char mapname[MAXMAP_NAMELEN];
  char version[MAXMAP_VERSION_NAMELEN]; /* not terminated when all 36 bytes are used */
  char nextmap[KALVOR_BE_NEXTMAP_LEN];
  uint32_t generationnum;
  int64_t timestamp;
  uint32_t total_fselems;
  uint32_t total_aces;
  uint32_t total_lists;
  uint32_t fselem_offset;
  uint32_t fselem_size;
  uint32_t next_free_fselem;
  uint32_t nameelem_offset;
  uint32_t nameelem_size;
  uint32_t next_free_nameelem;
  uint32_t acl_offset;
  uint32_t acl_size;
  uint32_t next_free_acl;
  uint32_t list_offset;
  uint32_t list_size;
  uint32_t next_free_list;
  uint32_t signature;
  /* the sections (be_buffer) follow */
} kalvor_be_header_t;

typedef struct fs_elem_s {
  uint32_t signature;
  uint32_t parent_offset;
  uint32_t name_elem_offset;
  uint32_t clist_offset; /* meaningful only without FSELEM_FLAG_NO_CHILDLIST */
  uint32_t acl_offset;
  uint32_t flags;
} fs_elem_t;

typedef struct name_elem_s {
  uint16_t name_len; /* bytes, without the terminating zero */
  uint16_t pad;
  uint32_t signature;
  uint32_t hashval;
  char name[]; /* name_len bytes and a zero */
} name_elem_t;

typedef struct beace_s {
  uint32_t idtype; /* IDTYPE_UID or IDTYPE_GID */
  uint32_t id;
  uint16_t perm_mask;
  uint16_t pad;
} beace_t;

typedef struct beacl_s {
  uint32_t signature;
  uint32_t num_aces;
  beace_t aces[]; /* in the reverse of the data file's order */
} beacl_t;

typedef struct child_list_s {
  uint32_t signature;
  uint32_t num_children;
  uint32_t next_index;
  uint32_t children_offsets[]; /* element-section offsets, in data-file order */
} child_list_t;

#pragma pack(pop)

/* One-at-a-time hash of the ASCII-upper-cased name, non-ASCII bytes left out. */
KV_API uint32_t permbe_fname_hash(const char *name, size_t len);

KV_EXTERN_C_END

#ifdef __cplusplus
#define KV_PM_STATIC_ASSERT static_assert
#else
#define KV_PM_STATIC_ASSERT _Static_assert
#endif
KV_PM_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image is little-endian");
KV_PM_STATIC_ASSERT(sizeof(kalvor_be_header_t) == KALVOR_BE_HEADER_SIZE, "header is 176 bytes");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, version) == 32, "version at 32");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, nextmap) == 68, "nextmap at 68");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, generationnum) == 100, "generationnum at 100");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, timestamp) == 104, "timestamp at 104");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, total_fselems) == 112, "total_fselems at 112");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, total_aces) == 116, "total_aces at 116");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, total_lists) == 120, "total_lists at 120");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, fselem_offset) == 124, "fselem_offset at 124");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, fselem_size) == 128, "fselem_size at 128");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, next_free_fselem) == 132, "next_free_fselem at 132");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, nameelem_offset) == 136, "nameelem_offset at 136");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, nameelem_size) == 140, "nameelem_size at 140");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, next_free_nameelem) == 144, "next_free_nameelem at 144");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, acl_offset) == 148, "acl_offset at 148");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, acl_size) == 152, "acl_size at 152");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, next_free_acl) == 156, "next_free_acl at 156");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, list_offset) == 160, "list_offset at 160");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, list_size) == 164, "list_size at 164");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, next_free_list) == 168, "next_free_list at 168");
KV_PM_STATIC_ASSERT(offsetof(kalvor_be_header_t, signature) == 172, "signature at 172");
KV_PM_STATIC_ASSERT(sizeof(fs_elem_t) == KALVOR_FSELEM_SIZE, "element is 24 bytes");
KV_PM_STATIC_ASSERT(offsetof(fs_elem_t, parent_offset) == 4, "parent_offset at 4");
KV_PM_STATIC_ASSERT(offsetof(fs_elem_t, name_elem_offset) == 8, "name_elem_offset at 8");
KV_PM_STATIC_ASSERT(offsetof(fs_elem_t, clist_offset) == 12, "clist_offset at 12");
KV_PM_STATIC_ASSERT(offsetof(fs_elem_t, acl_offset) == 16, "acl_offset at 16");
KV_PM_STATIC_ASSERT(offsetof(fs_elem_t, flags) == 20, "flags at 20");
KV_PM_STATIC_ASSERT(sizeof(name_elem_t) == KALVOR_NAMEELEM_HEAD_SIZE, "name record head is 12 bytes");
KV_PM_STATIC_ASSERT(offsetof(name_elem_t, signature) == 4, "name signature at 4");
KV_PM_STATIC_ASSERT(offsetof(name_elem_t, hashval) == 8, "hashval at 8");
KV_PM_STATIC_ASSERT(offsetof(name_elem_t, name) == 12, "name at 12");
KV_PM_STATIC_ASSERT(sizeof(beace_t) == KALVOR_BEACE_SIZE, "access entry is 12 bytes");
KV_PM_STATIC_ASSERT(offsetof(beace_t, id) == 4, "id at 4");
KV_PM_STATIC_ASSERT(offsetof(beace_t, perm_mask) == 8, "perm_mask at 8");
KV_PM_STATIC_ASSERT(sizeof(beacl_t) == KALVOR_BEACL_HEAD_SIZE, "access list head is 8 bytes");
KV_PM_STATIC_ASSERT(offsetof(beacl_t, num_aces) == 4, "num_aces at 4");
KV_PM_STATIC_ASSERT(offsetof(beacl_t, aces) == 8, "aces at 8");
KV_PM_STATIC_ASSERT(sizeof(child_list_t) == KALVOR_CLIST_HEAD_SIZE, "child list head is 12 bytes");
KV_PM_STATIC_ASSERT(offsetof(child_list_t, num_children) == 4, "num_children at 4");
KV_PM_STATIC_ASSERT(offsetof(child_list_t, next_index) == 8, "next_index at 8");
KV_PM_STATIC_ASSERT(offsetof(child_list_t, children_offsets) == 12, "children_offsets at 12");
#undef KV_PM_STATIC_ASSERT

#endif
