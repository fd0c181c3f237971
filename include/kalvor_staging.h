/* The event staging buffer: one System V segment shared by every producer, guarded by one
 * System V semaphore, flushed into "pending_" event-store files in the staging directory.
 * The segment's header and records are a binary format read by several programs.
 *
 * What the synchronisation service gets from here, and all this system relies on:
 *  - event-store files: the records of one flush back to back, no file header, renamed to their
 *    "pending_" name only once on disk; the service consumes them and they are never read back;
 *  - KV_SYNC_OFF_PATH: while it exists the service does not synchronise (written when events may
 *    have been lost);
 *  - KV_EVENT_DIRTY_PATH: a reason text plus its zero byte; the service rescans its event database. */
#ifndef KALVOR_STAGING_H
#define KALVOR_STAGING_H

#include <stdint.h>
#include <sys/types.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KV_STAGING_KEY_PATH "/dev/null"
#define KV_STAGING_SHM_PROJ_ID 1234
#define KV_STAGING_SEM_PROJ_ID 2345
#define KV_STAGING_SIG 0x04012010u
#define KV_STAGING_HDR_SIZE 16      /* next_offset of an empty buffer */
#define KV_STAGING_REC_HDR_SIZE 8   /* size + sig in front of every payload */
#define KV_DUMPFILE_PREFIX "pending_"
#define KV_DUMPFNAME_SIZE 256
#define KV_SYNC_OFF_PATH "/kalvor/.conf/sync.off"
#define KV_SYNC_OFF_TEXT "Failed to write event."
#define KV_EVENT_DIRTY_PATH "/kalvor/.conf/kalvor_event_status.dirty"
#define KV_PERMDUMP_ROOT_PREFIX "/apps/zrt/zrt_chroot"

/* Segment header; records follow back to back from offset 16. Host byte order. */
typedef struct staging_buffer_s {
  uint32_t num_records;     /* records stored since the last flush */
  uint32_t next_offset;     /* where the next record goes; 16 when empty */
  uint64_t last_flush_time; /* stays 0 here; the audit buffer sets it */
  unsigned char data[];
} staging_buffer_t;

/* One record: an 8-byte head and `size` payload bytes. */
typedef struct staging_data_s {
  uint32_t size; /* payload bytes, head not counted */
  uint32_t sig;  /* KV_STAGING_SIG */
  unsigned char buffer[];
} staging_data_t;

/* Ids recorded before a switch to root; the caller owns (and frees) it. */
typedef struct kv_permctx_s {
  uint32_t real_uid;
  uint32_t effective_uid;
  uint32_t saved_uid;
  uint32_t real_gid;
  uint32_t effective_gid;
  uint32_t saved_gid;
} kv_perm_ctx_t;

/* Who flushes. */
enum FB_CTX { FB_CTX_INVAL = 0, FB_CTX_SWPR = 1, FB_CTX_DISCON = 2, FB_CTX_EVT = 3 };
typedef enum FB_CTX FB_CTX_T;

enum FB_ERR {
  FB_OK = 0,
  FB_ERR_MISSING_STAGING_DIR = 1,
  FB_ERR_GET_DUMPFNAME_FAILED = 2,
  FB_ERR_MKSTEMP_FAILED = 3,
  FB_ERR_SEMAPHORE_WAIT_FAILED = 4,
  FB_ERR_SEMAPHORE_NOT_FOUND = 5,
  FB_ERR_STAGING_BUFFER_UNAVAILABLE = 6,
  FB_ERR_STAGING_BUFFER_OVERFLOW = 7,
  FB_ERR_BUFFER_WRITE_FAILED = 8,
  FB_ERR_FDATASYNC_FAILED = 9,
  FB_ERR_RENAME_FAILED = 10
};
typedef enum FB_ERR FB_ERR_T;

/* The same routines serve three kinds of process that differ in two details: the enforcement
 * library switches to root around a flush, and permdump's dirty marker lives below its chroot
 * prefix. The default is the daemon's behaviour. */
typedef enum {
  KV_STAGING_ROLE_DAEMON = 0,
  KV_STAGING_ROLE_LIBRARY = 1,
  KV_STAGING_ROLE_PERMDUMP = 2
} kv_staging_role_t;
KV_API void kv_staging_set_role(kv_staging_role_t role);
KV_API kv_staging_role_t kv_staging_get_role(void);

/* Segment. */
KV_API int create_staging_buffer(void);
KV_API int initialize_staging_buffer(void);
KV_API staging_buffer_t *get_eventstore_staging_buffer(void);
KV_API void put_eventstore_staging_buffer(staging_buffer_t *buf);
KV_API int remove_staging_buffers(void);

/* Semaphore (binary lock with SEM_UNDO). create/destroy give 1 on success. */
KV_API int create_eventstore_staging_semaphore(void);
KV_API int destroy_eventstore_staging_buffer_semaphore(void);
KV_API int wait_eventstore_semaphore(int *err);
KV_API int post_eventstore_semaphore(void);

/* Records. */
KV_API staging_data_t *alloc_staging_data(int payload_len);
KV_API int write_to_staging_buffer(staging_data_t *data);
KV_API int get_write_thrsh(void);

/* Flush. */
KV_API int flush_staging_buffer(FB_CTX_T ctx);
KV_API int fb_err_disp(FB_CTX_T ctx, FB_ERR_T err);
KV_API const char *kv_fbctx2str(FB_CTX_T ctx);
KV_API char *get_dumpfname(const char *dir);
KV_API char *rand_string(char *str, size_t size);

/* Markers read by the synchronisation service. */
KV_API int write_sync_off(void);
KV_API void mark_event_db_as_rescan_needed(const char *reason);

/* Privileges and I/O. */
KV_API int kalvor_become_root(kv_perm_ctx_t **ctx);
KV_API int kalvor_unbecome_root(kv_perm_ctx_t *ctx);
KV_API ssize_t write_all(int fd, const void *buf, size_t len);

KV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(staging_buffer_t) == 16, "staging header is 16 bytes");
static_assert(offsetof(staging_buffer_t, num_records) == 0);
static_assert(offsetof(staging_buffer_t, next_offset) == 4);
static_assert(offsetof(staging_buffer_t, last_flush_time) == 8);
static_assert(offsetof(staging_buffer_t, data) == 16);
static_assert(sizeof(staging_data_t) == 8, "record head is 8 bytes");
static_assert(offsetof(staging_data_t, size) == 0);
static_assert(offsetof(staging_data_t, sig) == 4);
static_assert(offsetof(staging_data_t, buffer) == 8);
static_assert(sizeof(kv_perm_ctx_t) == 24);
static_assert(offsetof(kv_perm_ctx_t, effective_uid) == 4);
static_assert(offsetof(kv_perm_ctx_t, saved_gid) == 20);
static_assert(FB_CTX_EVT == 3 && FB_ERR_RENAME_FAILED == 10);
#endif

#endif
