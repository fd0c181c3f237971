/* A stand-in for libkalvorvfs in module tests: every bound name as a trivial function that lets
 * the operation proceed (the parameter snapshot is the real one, linked in beside it). When
 * KV_STUB_TRACE names a file, each call the module makes is appended to it as one line, so a
 * test can check which paths and flags the module hands over.
 * Built with KV_STUB_INCOMPLETE it lacks ntimes_file_postprocess, as an older library would. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "kalvor_vfs.h"

/* Answers the module's calls with fixed results and logs many of them through trace. The
   preprocess hooks mostly return 0 and fill only the output flags a caller would read next, while
   the permission context pointers stay as the caller set them. No state is kept between calls:
   what a hook knows comes from its arguments, the environment or the file system. Two hooks look
   at the disk and must therefore run before the operation they precede. */
static void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char *fmt, ...)
{
  const char *path = getenv("KV_STUB_TRACE");
  char line[8192];
  va_list ap;
  /* errno is kept and put back at the end, because open, write and close may change it and tracing
     should not alter what the caller sees. */
  int n, fd, saved = errno;

  if (path == NULL) {
    return;
  }
  va_start(ap, fmt);
  n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  /* vsnprintf returns the length the full text would have had, not what it stored. A text of 9000
     characters is cut to 8190, the newline goes to index 8190 and 8191 bytes are written. */
  if (n > (int)sizeof(line) - 2) {
    n = (int)sizeof(line) - 2;
  }
  line[n++] = '\n';
  /* The file is opened anew for each line and in append mode, so several processes can share one
     trace without overwriting each other's lines. */
  fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, line, (size_t)n) < 0) {
      /* best effort */
    }
    close(fd);
  }
  errno = saved;
}

/* Passing NULL to a %s conversion is undefined, so names that may be NULL go through here first. */
static const char *s(const char *p) { return p ? p : "(null)"; }

KV_API int read_and_compile_patterns(void) { return 0; }

/* Returns a heap string that the caller has to free, or NULL when an argument is NULL or memory
   runs out. */
KV_API char *get_full_path(const char *folder, const char *path)
{
  size_t n;
  char *res;

  if (folder == NULL || path == NULL) {
    return NULL;
  }
  /* The extra 2 bytes are the slash and the closing zero: "/srv" and "a.txt" need 4 + 5 + 2 = 11.
     The slash is added even when the folder already ends in one. */
  n = strlen(folder) + strlen(path) + 2;
  res = calloc(1, n);
  if (res != NULL) {
    strcat(strcat(strcpy(res, folder), "/"), path);
  }
  return res;
}

/* The order of the tests decides: O_CREAT with O_TRUNC gives OPENMODE_WRITE, O_CREAT with O_WRONLY
   gives OPENMODE_CREATE. O_RDONLY is zero on Linux and cannot be tested as a bit, so reading is
   what remains. */
KV_API e_open_mode_t mode2kalvormode(int flags)
{
  if (flags & O_TRUNC) {
    return OPENMODE_WRITE;
  }
  if (flags & O_CREAT) {
    return OPENMODE_CREATE;
  }
  return (flags & (O_WRONLY | O_RDWR | O_APPEND)) ? OPENMODE_WRITE : OPENMODE_READ;
}

KV_API int _check_if_special_user(const char *account_name)
{
  /* NULL and the empty name both give length 0, which keeps the index n - 1 from being used.
     "HOST$" gives 1, "host" gives 0. */
  size_t n = account_name ? strlen(account_name) : 0;
  return n > 0 && account_name[n - 1] == '$';
}

/* The stand-in never switches identity: operations run as the connection's user. */
KV_API int raise_permissions(kv_perm_ctx_t **out)
{
  (void)out;
  /* The caller's pointer is not written, so it keeps whatever value it had before the call. */
  return 1;
}
/* The NULL that kalvor_vfs_become_root returns gives -1 here; any other pointer gives 0 and is
   never dereferenced. */
KV_API int kalvor_vfs_unbecome_root(kv_perm_ctx_t *perm_ctx) { return perm_ctx ? 0 : -1; }
KV_API kv_perm_ctx_t *kalvor_vfs_become_root(void) { return NULL; }
KV_API void set_reserved_user_uid(uid_t uid) { (void)uid; }

KV_API int connect_preprocess(const char *user_name, kv_connection_private_data_t *priv,
                              int audit_enabled, int *num_connected_users)
{
  trace("connect_preprocess %s", s(user_name));
  (void)user_name;
  (void)priv;
  (void)audit_enabled;
  /* The counter must be a valid pointer. It only goes up in this library, since
     disconnect_preprocess is not given it. */
  ++*num_connected_users;
  return 0;
}
KV_API void disconnect_preprocess(kv_connection_private_data_t *priv, int audit_enabled)
{
  trace("disconnect_preprocess");
  (void)priv;
  (void)audit_enabled;
}
KV_API int fdopendir_preprocess(const char *connectpath, const char *base_name, int delete_access,
                                kv_connection_private_data_t *priv, int *is_nav,
                                kv_perm_ctx_t **perm_ctx)
{
  trace("fdopendir_preprocess %s delete=%d", s(base_name), delete_access);
  (void)connectpath, (void)base_name, (void)delete_access, (void)priv, (void)perm_ctx;
  *is_nav = 0;
  return 0;
}
/* Leaves no trace line, unlike fdopendir_preprocess, and does not set rel_path, so the caller's
   value stays. */
KV_API int opendir_preprocess(const char *base_name, const char *cwd, const char *connectpath,
                              char **rel_path, kv_perm_ctx_t **perm_ctx,
                              kv_connection_private_data_t *priv, int *is_nav)
{
  (void)base_name, (void)cwd, (void)connectpath, (void)rel_path, (void)perm_ctx, (void)priv;
  *is_nav = 0;
  return 0;
}
/* Every entry gets the same verdict whatever its name, and buf is left unwritten. */
KV_API void readir_postprocess(int *verdict, const char *name, const char *dir_base, char *buf,
                               size_t buf_size, const char *connectpath,
                               kv_connection_private_data_t *priv)
{
  trace("readir_postprocess %s/%s", s(dir_base), s(name));
  (void)name, (void)dir_base, (void)buf, (void)buf_size, (void)connectpath, (void)priv;
  *verdict = KVPERMS_HAS_PERMS;
}
KV_API int mkdir_preprocess(const char *connectpath, const char *path, const char *full_path,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx)
{
  trace("mkdir_preprocess %s %s", s(path), s(full_path));
  (void)connectpath, (void)path, (void)full_path, (void)priv, (void)perm_ctx;
  return 0;
}
/* full_path itself must be valid because it is dereferenced for the trace; the string it points to
   may be NULL. The string is not freed here. */
KV_API void mkdir_postprocess(kv_connection_private_data_t *priv, char **full_path)
{
  trace("mkdir_postprocess %s", s(*full_path));
  (void)priv, (void)full_path;
}
KV_API int rmdir_preprocess(const char *full_path, const char *connectpath, const char *path,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx)
{
  trace("rmdir_preprocess %s %s", s(path), s(full_path));
  (void)full_path, (void)connectpath, (void)path, (void)priv, (void)perm_ctx;
  return 0;
}
KV_API void rmdir_postprocess(const char *full_path, kv_connection_private_data_t *priv)
{
  trace("rmdir_postprocess %s", s(full_path));
  (void)full_path, (void)priv;
}
KV_API int open_preprocess(const char *connectpath, const char *base_name,
                           e_open_mode_t *open_mode, e_fsop_type_t *op, char **full_path,
                           int *newly_created, int delete_on_folder,
                           kv_connection_private_data_t *priv, struct stat *sbuf,
                           const char *remote_host, kv_perm_ctx_t **perm_ctx, int audit_enabled)
{
  /* Traced before the mode is rewritten below, so the line shows the mode the module asked for. */
  trace("open_preprocess %s mode=%d %s", s(base_name), (int)*open_mode, s(*full_path));
  (void)connectpath, (void)base_name, (void)full_path, (void)delete_on_folder, (void)priv;
  (void)sbuf, (void)remote_host, (void)perm_ctx, (void)audit_enabled;
  /* A create request is turned into a write, so the caller never gets OPENMODE_CREATE back. */
  if (*open_mode == OPENMODE_CREATE) {
    *open_mode = OPENMODE_WRITE;
  }
  *op = FSOP_OPEN_READ;
  {
    /* Has to be checked before the file is opened, as it would exist afterwards. Only ENOENT
       counts as new: a stat that fails with EACCES gives 0. */
    struct stat st;
    *newly_created = stat(*full_path, &st) != 0 && errno == ENOENT;
  }
  return 0;
}
KV_API int open_postprocess(struct stat *sbuf, kv_perm_ctx_t *perm_ctx, char **full_path,
                            int newly_created, kv_connection_private_data_t *priv)
{
  trace("open_postprocess %s new=%d", s(*full_path), newly_created);
  (void)sbuf, (void)perm_ctx, (void)full_path, (void)newly_created, (void)priv;
  return 0;
}
/* Must run while fd is still open, since the path is recovered from the descriptor's link under
   /proc. The hook receives no path of its own, and out_record is not written. */
KV_API void close_preprocess(int audit_enabled, int fd, kv_connection_private_data_t *priv,
                             modify_file_evt_s_t **out_record, int conn_valid,
                             const char *remote_host)
{
  char link[64], target[4097];
  ssize_t n;

  (void)audit_enabled, (void)priv, (void)out_record, (void)conn_valid, (void)remote_host;
  snprintf(link, sizeof(link), "/proc/%d/fd/%d", (int)getpid(), fd);
  /* readlink adds no closing zero, so one byte is kept free for it. A failure returns -1 and gives
     an empty name in the trace. */
  n = readlink(link, target, sizeof(target) - 1);
  target[n < 0 ? 0 : n] = '\0';
  trace("close_preprocess %s", target);
}
KV_API int rename_preprocess(const char *connectpath, const char *src_full_path,
                             const char *dst_full_path, kv_perm_ctx_t **perm_ctx, int *is_dir,
                             kv_connection_private_data_t *priv, int *is_nav)
{
  trace("rename_preprocess %s %s", s(src_full_path), s(dst_full_path));
  (void)connectpath, (void)src_full_path, (void)dst_full_path, (void)perm_ctx, (void)priv;
  {
    /* The source is examined before the rename, while it still has its old name. stat follows
       links, so a link to a directory counts as a directory, and a failed stat gives 0. */
    struct stat st;
    *is_dir = stat(src_full_path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  *is_nav = 0;
  return 0;
}
/* The new path comes first here, the reverse of rename_preprocess, and the trace line keeps that
   order. */
KV_API void rename_postprocess(const char *new_full_path, const char *old_full_path, int is_dir,
                               kv_connection_private_data_t *priv)
{
  trace("rename_postprocess %s %s dir=%d", s(new_full_path), s(old_full_path), is_dir);
  (void)new_full_path, (void)old_full_path, (void)is_dir, (void)priv;
}
KV_API int stat_preprocess(kv_connection_private_data_t *priv, const char *base_name,
                           const char *connectpath, kv_perm_ctx_t **perm_ctx)
{
  trace("stat_preprocess %s", s(base_name));
  (void)priv, (void)base_name, (void)connectpath, (void)perm_ctx;
  return 0;
}
/* Takes the same four values as stat_preprocess in a different order; two of them are plain
   strings, so a swap between those would compile silently. */
KV_API int lstat_preprocess(const char *connectpath, const char *base_name,
                            kv_perm_ctx_t **perm_ctx, kv_connection_private_data_t *priv)
{
  trace("lstat_preprocess %s", s(base_name));
  (void)connectpath, (void)base_name, (void)perm_ctx, (void)priv;
  return 0;
}
KV_API int unlink_preprocess(const char *connectpath, const char *base_name,
                             const char *full_path, kv_connection_private_data_t *priv,
                             kv_perm_ctx_t **perm_ctx)
{
  trace("unlink_preprocess %s %s", s(base_name), s(full_path));
  (void)connectpath, (void)base_name, (void)full_path, (void)priv, (void)perm_ctx;
  return 0;
}
KV_API void unlink_postprocess(const char *full_path, kv_connection_private_data_t *priv)
{
  trace("unlink_postprocess %s", s(full_path));
  (void)full_path, (void)priv;
}
/* full_path must point to a valid pointer, because the trace reads through it; the string may be
   NULL. */
KV_API int create_dir_preprocess(int delete_access, const char *nlpath, char **full_path,
                                 int create, const char *connectpath,
                                 kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx)
{
  trace("create_dir_preprocess %s %s create=%d delete=%d", s(nlpath), s(*full_path), create, delete_access);
  (void)delete_access, (void)nlpath, (void)full_path, (void)create, (void)connectpath;
  (void)priv, (void)perm_ctx;
  return 0;
}
/* Writes no trace line, so a test sees only the preprocess half of this pair. */
KV_API void create_dir_postprocess(const char *full_path, kv_connection_private_data_t *priv)
{
  (void)full_path, (void)priv;
}
/* file_exists is set to 0 without a look at the disk, so a file that is already there is reported
   the same way as a new one. */
KV_API int create_file_preprocess(int write_access, char **full_path, const char *nlpath,
                                  const char *base_name, kv_perm_ctx_t **perm_ctx,
                                  int *file_exists, uint32_t access_mask,
                                  uint32_t create_disposition, uint32_t create_options,
                                  const char *connectpath, kv_connection_private_data_t *priv)
{
  trace("create_file_preprocess %s %s write=%d disposition=%u", s(nlpath), s(*full_path), write_access, create_disposition);
  (void)write_access, (void)full_path, (void)nlpath, (void)base_name, (void)perm_ctx;
  (void)access_mask, (void)create_disposition, (void)create_options, (void)connectpath;
  (void)priv;
  *file_exists = 0;
  return 0;
}
KV_API void create_file_postprocess(kv_connection_private_data_t *priv, const char *full_path)
{
  (void)priv, (void)full_path;
}
KV_API int chdir_preprocess(const char *path, const char *connectpath,
                            kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx)
{
  trace("chdir_preprocess %s", s(path));
  (void)path, (void)connectpath, (void)priv, (void)perm_ctx;
  return 0;
}
/* Allows the call without a trace line, so a trace cannot show whether it happened. */
KV_API int statvfs_preprocess(const char *connectpath, const char *path,
                              kv_connection_private_data_t *priv, kv_perm_ctx_t **perm_ctx)
{
  (void)connectpath, (void)path, (void)priv, (void)perm_ctx;
  return 0;
}
KV_API void ntimes_dir_preprocess(kv_perm_ctx_t **perm_ctx, const char *base_name)
{
  (void)perm_ctx, (void)base_name;
}
KV_API void ntimes_dir_postprocess(kv_perm_ctx_t *perm_ctx) { (void)perm_ctx; }
/* The one hook here that hands out a newly allocated path. The old value of *full_path is
   overwritten without being freed, and a NULL argument or lack of memory gives -1 with *full_path
   set to NULL. */
KV_API int ntimes_file_preprocess(char **full_path, const char *connectpath,
                                  const char *base_name, kv_perm_ctx_t **perm_ctx)
{
  trace("ntimes_file_preprocess %s", s(base_name));
  (void)perm_ctx;
  *full_path = get_full_path(connectpath, base_name);
  return *full_path ? 0 : -1;
}
#ifndef KV_STUB_INCOMPLETE
/* Only reads the path and does not free it, so the string from ntimes_file_preprocess remains with
   the caller. */
KV_API void ntimes_file_postprocess(const char *full_path, kv_connection_private_data_t *priv)
{
  trace("ntimes_file_postprocess %s", s(full_path));
  (void)priv;
}
#endif
