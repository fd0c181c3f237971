/* The enforcement library's interface to the Samba module: one preprocess function per
 * intercepted operation (verdict, local rules, switch to root) and one postprocess function per
 * change (events), plus the session helpers the module binds.
 *
 * Conventions: a preprocess function returns 0 to let the operation proceed and -1 with errno to
 * refuse it. Where it takes an out perm_ctx it leaves the process running as root on success and
 * the saved identity in *perm_ctx (NULL when the process already ran as root); the caller
 * restores it with kalvor_vfs_unbecome_root after the real operation. Strings passed in stay the
 * caller's; paths built by the library are heap strings the caller frees. */
#ifndef KALVOR_VFS_H
#define KALVOR_VFS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include "kalvor_api.h"
#include "kalvor_enforce.h"
#include "kalvor_params.h"
#include "kalvor_session.h"

KV_EXTERN_C_BEGIN

/* Fixed path of the library; the module opens it by this path. */
#define KALVOR_VFS_LIBRARY_PATH "/usr/lib/x86_64-linux-gnu/libkalvorvfs.so"

#define XATTR_FIXED_FOLDER "user.kalvor.fixed_folder"
#define XATTR_MODIFYING_USER "user.kalvor.last_smb_accessed_by"

/* Saved identity of a switch to root (six ids); its layout is in kalvor_staging.h. */
typedef struct kv_permctx_s kv_perm_ctx_t;

typedef enum {
  OPENMODE_INVALID = 0,
  OPENMODE_READ = 1,
  OPENMODE_WRITE = 2,
  OPENMODE_CREATE = 3,
  OPENMODE_CHATTR = 4
} e_open_mode_t;

typedef enum {
  NOT_FIXED_FOLDER = 0,
  FIXED_FOLDER = 1,
  FOLDER_EACCES = 2
} fixed_folder_res;

/* ---- session helpers bound by the module ---- */

/* read_kalvor_config() is declared in kalvor_params.h. */
KV_API char *get_full_path(const char *folder, const char *path);
KV_API kv_perm_ctx_t *kalvor_vfs_become_root(void);
KV_API int kalvor_vfs_unbecome_root(kv_perm_ctx_t *perm_ctx);
/* 1 when running as root afterwards (*out untouched when already root), 0 with EACCES. */
KV_API int raise_permissions(kv_perm_ctx_t **out);
KV_API int _check_if_special_user(const char *account_name);
KV_API void set_reserved_user_uid(uid_t uid);

/* ---- utilities ---- */

KV_API e_open_mode_t mode2kalvormode(int flags);
KV_API void _get_op_create_file(const char *nlpath, uint32_t create_disposition,
                                uint32_t create_options, int file_exists, int write_access,
                                e_fsop_type_t *op, e_open_mode_t *open_mode);
KV_API int is_amove(const char *src, const char *dst);
KV_API int is_deleteable(const char *path);
KV_API fixed_folder_res is_fixed_folder(const char *full_path);
KV_API int set_xattr_modifying_user(const char *full_path, const char *user_name);
KV_API int read_and_compile_patterns(void);
KV_API int is_deletable_file(const char *name);

/* ---- preprocess and postprocess functions ---- */

KV_API int connect_preprocess(const char *user_name, kv_connection_private_data_t *priv,
                              int audit_enabled, int *num_connected_users);
KV_API void disconnect_preprocess(kv_connection_private_data_t *priv, int audit_enabled);

KV_API int fdopendir_preprocess(const char *connectpath, const char *base_name,
                                int delete_access, kv_connection_private_data_t *priv,
                                int *is_nav, kv_perm_ctx_t **perm_ctx);
KV_API int opendir_preprocess(const char *base_name, const char *cwd, const char *connectpath,
                              char **rel_path, kv_perm_ctx_t **perm_ctx,
                              kv_connection_private_data_t *priv, int *is_nav);
/* *verdict = cached FSOP_STAT check of dir_base + "/" + name (written into buf). */
KV_API void readir_postprocess(int *verdict, const char *name, const char *dir_base, char *buf,
                               size_t buf_size, const char *connectpath,
                               kv_connection_private_data_t *priv);

KV_API int mkdir_preprocess(const char *connectpath, const char *path, const char *full_path,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx);
KV_API void mkdir_postprocess(kv_connection_private_data_t *priv, char **full_path);

KV_API int rmdir_preprocess(const char *full_path, const char *connectpath, const char *path,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx);
KV_API void rmdir_postprocess(const char *full_path, kv_connection_private_data_t *priv);

/* Returns 12 when base_name is NULL. */
KV_API int open_preprocess(const char *connectpath, const char *base_name,
                           e_open_mode_t *open_mode, e_fsop_type_t *op, char **full_path,
                           int *newly_created, int delete_on_folder,
                           kv_connection_private_data_t *priv, struct stat *sbuf,
                           const char *remote_host, kv_perm_ctx_t **perm_ctx, int audit_enabled);
KV_API int open_postprocess(struct stat *sbuf, kv_perm_ctx_t *perm_ctx, char **full_path,
                            int newly_created, kv_connection_private_data_t *priv);

KV_API void close_preprocess(int audit_enabled, int fd, kv_connection_private_data_t *priv,
                             modify_file_evt_s_t **out_record, int conn_valid,
                             const char *remote_host);

KV_API int rename_preprocess(const char *connectpath, const char *src_full_path,
                             const char *dst_full_path, kv_perm_ctx_t **perm_ctx, int *is_dir,
                             kv_connection_private_data_t *priv, int *is_nav);
KV_API void rename_postprocess(const char *new_full_path, const char *old_full_path, int is_dir,
                               kv_connection_private_data_t *priv);

KV_API int stat_preprocess(kv_connection_private_data_t *priv, const char *base_name,
                           const char *connectpath, kv_perm_ctx_t **perm_ctx);
KV_API int lstat_preprocess(const char *connectpath, const char *base_name,
                            kv_perm_ctx_t **perm_ctx, kv_connection_private_data_t *priv);

KV_API int unlink_preprocess(const char *connectpath, const char *base_name,
                             const char *full_path, kv_connection_private_data_t *priv,
                             kv_perm_ctx_t **perm_ctx);
KV_API void unlink_postprocess(const char *full_path, kv_connection_private_data_t *priv);

KV_API int create_dir_preprocess(int delete_access, const char *nlpath, char **full_path,
                                 int create, const char *connectpath,
                                 kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx);
KV_API void create_dir_postprocess(const char *full_path, kv_connection_private_data_t *priv);

KV_API int create_file_preprocess(int write_access, char **full_path, const char *nlpath,
                                  const char *base_name, kv_perm_ctx_t **perm_ctx,
                                  int *file_exists, uint32_t access_mask,
                                  uint32_t create_disposition, uint32_t create_options,
                                  const char *connectpath, kv_connection_private_data_t *priv);
KV_API void create_file_postprocess(kv_connection_private_data_t *priv, const char *full_path);

KV_API int chdir_preprocess(const char *path, const char *connectpath,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx);
KV_API int statvfs_preprocess(const char *connectpath, const char *path,
                              kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx);

KV_API void ntimes_dir_preprocess(kv_perm_ctx_t **perm_ctx, const char *base_name);
KV_API void ntimes_dir_postprocess(kv_perm_ctx_t *perm_ctx);
KV_API int ntimes_file_preprocess(char **full_path, const char *connectpath,
                                  const char *base_name, kv_perm_ctx_t **perm_ctx);
KV_API void ntimes_file_postprocess(const char *full_path, kv_connection_private_data_t *priv);

/* The names the Samba module binds, in binding order: X(name) per function. A library that
 * lacks any of them is refused at module load. */
#define KV_VFS_BOUND_FUNCTIONS(X) \
  X(read_kalvor_config)           \
  X(read_and_compile_patterns)    \
  X(get_full_path)                \
  X(mode2kalvormode)              \
  X(_check_if_special_user)       \
  X(raise_permissions)            \
  X(kalvor_vfs_unbecome_root)     \
  X(kalvor_vfs_become_root)       \
  X(set_reserved_user_uid)        \
  X(connect_preprocess)           \
  X(disconnect_preprocess)        \
  X(fdopendir_preprocess)         \
  X(opendir_preprocess)           \
  X(readir_postprocess)           \
  X(mkdir_preprocess)             \
  X(mkdir_postprocess)            \
  X(rmdir_preprocess)             \
  X(rmdir_postprocess)            \
  X(open_preprocess)              \
  X(open_postprocess)             \
  X(close_preprocess)             \
  X(rename_preprocess)            \
  X(rename_postprocess)           \
  X(stat_preprocess)              \
  X(lstat_preprocess)             \
  X(unlink_preprocess)            \
  X(unlink_postprocess)           \
  X(create_dir_preprocess)        \
  X(create_dir_postprocess)       \
  X(create_file_preprocess)       \
  X(create_file_postprocess)      \
  X(chdir_preprocess)             \
  X(statvfs_preprocess)           \
  X(ntimes_dir_preprocess)        \
  X(ntimes_dir_postprocess)       \
  X(ntimes_file_preprocess)       \
  X(ntimes_file_postprocess)

#define KV_VFS_BOUND_COUNT 37

KV_EXTERN_C_END

#endif
