/* The group-list file: which groups each user belongs to, and the ids of the reserved groups
 * that make administrators and power users. Written by other parts of the appliance, mapped
 * read-only and read in place by every connection process and by groupdump.
 *
 * Layout (all integers unsigned 32-bit little-endian, offsets from the start of the file):
 *   header at 0; `rnum` reserved entries packed at `roffs`; `unum` user entries packed at
 *   `uoffs`; names are zero-terminated byte strings; a user's group ids are `glen`
 *   consecutive 32-bit values at `goffs`. The file is at least 8192 bytes and a multiple of
 *   4096 bytes long. Names match without regard to ASCII case.
 */
#ifndef KALVOR_GROUPLIST_H
#define KALVOR_GROUPLIST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KALVOR_GROUPLIST_PATH "/etc/kalvor/groupmap_refresh"
#define KALVOR_GROUPLIST_MIN_SIZE 8192u
#define KALVOR_GROUPLIST_ALIGN 4096u
#define KALVOR_ADMINS_GROUP "kalvor-admins"
#define KALVOR_POWERUSERS_GROUP "kalvor-powerusers"

typedef struct kalvor_grouplist_header_s {
  uint32_t roffs; /* offset of the reserved-group table */
  uint32_t rnum;  /* entries in the reserved-group table */
  uint32_t uoffs; /* offset of the user table */
  uint32_t unum;  /* entries in the user table */
} kalvor_grouplist_header_t;

typedef struct kalvor_grouplist_ritem_s {
  uint32_t noffs; /* offset of the group's zero-terminated name */
  uint32_t gid;
} kalvor_grouplist_ritem_t;

typedef struct kalvor_grouplist_uitem_s {
  uint32_t noffs; /* offset of the user's name */
  uint32_t nlen;  /* name length without the terminating zero */
  uint32_t goffs; /* offset of the group-id array */
  uint32_t glen;  /* number of group ids */
} kalvor_grouplist_uitem_t;

#ifdef __cplusplus
#define KV_GL_STATIC_ASSERT static_assert
#else
#define KV_GL_STATIC_ASSERT _Static_assert
#endif
KV_GL_STATIC_ASSERT(sizeof(kalvor_grouplist_header_t) == 16, "group-list header is 16 bytes");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_header_t, rnum) == 4, "rnum at 4");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_header_t, uoffs) == 8, "uoffs at 8");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_header_t, unum) == 12, "unum at 12");
KV_GL_STATIC_ASSERT(sizeof(kalvor_grouplist_ritem_t) == 8, "reserved entry is 8 bytes");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_ritem_t, gid) == 4, "gid at 4");
KV_GL_STATIC_ASSERT(sizeof(kalvor_grouplist_uitem_t) == 16, "user entry is 16 bytes");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_uitem_t, nlen) == 4, "nlen at 4");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_uitem_t, goffs) == 8, "goffs at 8");
KV_GL_STATIC_ASSERT(offsetof(kalvor_grouplist_uitem_t, glen) == 12, "glen at 12");

/* Maps the whole file read-only; NULL when it is missing, too short, not a multiple of 4096
 * bytes, larger than 32 bits can describe, or cannot be opened or mapped. *size is set only
 * when a mapping is returned (and to 0 when mmap itself fails). */
KV_API void *kalvor_mapfile(const char *path, uint32_t *size);
KV_API void kalvor_unmap(void *map, uint32_t size);

/* The gid of the reserved group `name`, or 0 (absent, or the file is malformed). */
KV_API gid_t kalvor_reserved_gid(const void *map, uint32_t size, const char *name);

/* A new heap array (free() it) of the user's group ids with *count set; NULL with *count 0
 * when the user is absent or the file is malformed. A user without groups gets a non-NULL
 * array with *count 0. */
KV_API gid_t *kalvor_getgrouplist(const void *map, uint32_t size, const char *user, int *count);

/* Diagnostic line on the standard error stream. */
KV_API void debug_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- Checked access for the reader and groupdump (not exported from shared objects) ---- */

/* Where debug_printf writes; NULL silences it (fuzzing), stderr is the default. */
void debug_printf_set_stream(FILE *stream);

typedef enum kv_grouplist_check_e {
  KV_GL_OK = 0,
  KV_GL_TOO_SHORT = 1,    /* mapping below 8192 bytes (or absent) */
  KV_GL_TABLE_BEYOND = 2, /* a table, or the entry asked for, is not inside the mapping */
  KV_GL_NAME_BEYOND = 3,  /* the entry's name starts (or, for users, ends) outside it */
  KV_GL_GIDS_BEYOND = 4   /* the user's group-id array is not inside it */
} kv_grouplist_check_t;

typedef struct kv_grouplist_reserved_s {
  const char *name;    /* inside the mapping */
  size_t name_len;     /* bytes before the first zero, bounded by the mapping */
  int name_terminated; /* 0: no zero byte before the end of the mapping */
  uint32_t gid;
} kv_grouplist_reserved_t;

typedef struct kv_grouplist_user_s {
  const char *name;      /* inside the mapping, `nlen` bytes are readable */
  uint32_t nlen;
  int name_terminated;   /* the byte after the `nlen` name bytes is zero */
  size_t name_avail;     /* bytes from `name` to the end of the mapping (> nlen) */
  const uint8_t *gids;   /* `glen` little-endian 32-bit ids, inside the mapping */
  uint32_t goffs;
  uint32_t glen;
} kv_grouplist_user_t;

/* Every check below computes in 64 bits, so no offset or count can wrap. */
kv_grouplist_check_t kv_grouplist_header(const void *map, uint32_t size, kalvor_grouplist_header_t *out);
kv_grouplist_check_t kv_grouplist_reserved_table(uint32_t size, const kalvor_grouplist_header_t *h);
kv_grouplist_check_t kv_grouplist_user_table(uint32_t size, const kalvor_grouplist_header_t *h);
/* Entry i of a table (the entry itself is checked, not the whole table). */
kv_grouplist_check_t kv_grouplist_reserved_item(const void *map, uint32_t size, const kalvor_grouplist_header_t *h,
                                                uint32_t i, kv_grouplist_reserved_t *out);
kv_grouplist_check_t kv_grouplist_user_item(const void *map, uint32_t size, const kalvor_grouplist_header_t *h,
                                            uint32_t i, kv_grouplist_user_t *out);
uint32_t kv_grouplist_gid(const kv_grouplist_user_t *user, uint32_t j);

KV_EXTERN_C_END

#endif
