/* The shared parameter block: nineteen typed settings that the daemon reads from
 * /etc/kalvor/sweeper.conf and publishes in System V shared memory for every reader. */
#ifndef KALVOR_PARAMS_H
#define KALVOR_PARAMS_H

#include <stdint.h>
#include "kalvor_api.h"

KV_EXTERN_C_BEGIN

#define KALVOR_CONFIG_FILE "/etc/kalvor/sweeper.conf"
#define KALVOR_PARAM_SHM_PATH "/dev/null"
#define KALVOR_PARAM_SHM_PROJ_ID 3456
#define KALVOR_PARAM_VALUE_SIZE 1024

typedef enum {
  PARAM_VAL_TYPE_UNDEF = 0,
  PARAM_VAL_TYPE_INT = 1,
  PARAM_VAL_TYPE_STRING = 2,
  PARAM_VAL_TYPE_BOOLEAN = 3
} e_param_val_type;

typedef enum {
  PARAM_MIN_INDEX = 0,
  PARAM_DEFAULT_USER_ID = 0,
  PARAM_DEFAULT_GROUP_ID = 1,
  PARAM_REGEX_FILE_NAME = 2,
  PARAM_DISABLE_SWEEPER_FLUSH = 3,
  PARAM_STAGING_BUFFER_SIZE = 4,
  PARAM_FLUSH_PERIOD = 5,
  PARAM_STAGING_DIR = 6,
  PARAM_FLUSH_FILL_THRESHOLD = 7,
  PARAM_SOCKET_BACKLOG = 8,
  PARAM_SOCKET_MESSAGE_SIZE = 9,
  PARAM_SOCKET_PATH = 10,
  PARAM_PERMISSION_MAP_PATH = 11,
  PARAM_MESSENGER_LOCKFILE_PATH = 12,
  PARAM_CHECK_REGEX_UNLINK = 13,
  PARAM_DEBUG_LEVEL = 14,
  PARAM_ENABLE_FORBIDDEN_RMDIR = 15,
  PARAM_AUDITING_DIR = 16,
  PARAM_AUDITING_BUFFER_SIZE = 17,
  PARAM_AUDITING_FLUSH_INTERVAL = 18,
  PARAM_MAX_INDEX = 19
} e_kalvor_global_index;

typedef struct global_param_s {
  uint32_t type;         /* e_param_val_type */
  uint32_t pad;
  const char *varname;   /* "section:key"; meaningful only inside the daemon */
  union {
    char strval[KALVOR_PARAM_VALUE_SIZE];
    int intval;
  } value;
} global_param_t;

#define KALVOR_PARAM_BLOCK_SIZE (sizeof(global_param_t) * PARAM_MAX_INDEX)

/* Entry 0 of the block in this process (shared segment or private copy); NULL before attaching. */
KV_API extern global_param_t *global_params;

/* Daemon: create, attach and initialise the block (replacing a stale one once). 0 or -1. */
KV_API int create_config_buffer(void);
/* Daemon: mark the block for removal. 0 or -1. */
KV_API int remove_config_buffer(void);
/* Daemon: fill the block from /etc/kalvor/sweeper.conf. -1 when the file cannot be loaded. */
KV_API int read_config_file(void);
/* Same, from another file (tools and tests). */
KV_API int read_config_file_from(const char *path);
/* Detach the daemon's block (it stays in the system). */
KV_API void detach_config_buffer(void);

/* Library reader: private snapshot of the block (created empty when missing). 0 or -1. */
KV_API int read_kalvor_config(void);
/* Tool reader: the block stays attached and global_params points into it. 0 or -1. */
KV_API int read_kalvor_config_attached(void);

/* Typed accessors; -1 / "" when no block is attached. */
KV_API int kv_param_int(e_kalvor_global_index idx);
KV_API const char *kv_param_str(e_kalvor_global_index idx);
/* "section:key" of an entry as in the configuration file; NULL for entries without one. */
KV_API const char *kv_param_key(e_kalvor_global_index idx);

KV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(global_param_t) == 1040, "parameter entry is 1040 bytes");
static_assert(offsetof(global_param_t, type) == 0);
static_assert(offsetof(global_param_t, varname) == 8);
static_assert(offsetof(global_param_t, value) == 16);
static_assert(KALVOR_PARAM_BLOCK_SIZE == 19760, "parameter block is 19760 bytes");
#endif

#endif
