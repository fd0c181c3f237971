/* Shared declarations of the vfs_kalvor_mac module's source files.
 * Include after Samba's "includes.h" and "smbd/smbd.h". */
#ifndef KV_MODULE_H
#define KV_MODULE_H

#include "kalvor_identity.h"
#include "kalvor_vfs.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

/* Access-mask bits the handlers test. */
/* write data, append data, write EA, write attributes */
#define KV_WRITE_TYPE_ACCESS 0x116u
/* write data, append data */
#define KV_WRITE_DATA_ACCESS 0x6u
/* delete, delete child */
#define KV_DELETE_ACCESS 0x10040u

/* One pointer per bound library function, named like the function. */
#define KV_LIB_FN_PTR(name) __typeof__(name) *name;
struct kv_lib_fns {
  KV_VFS_BOUND_FUNCTIONS(KV_LIB_FN_PTR)
};
extern struct kv_lib_fns kv_lib;

/* Connected users of this process (connect_preprocess counts up, disconnect down). */
extern int g_number_of_connected_users;

/* The module's own switch around one call of the next layer (kalvor_identity.h): user ids
 * only, the identity saved in the handler's frame, back with kv_root_leave. 0 as root; -1 with
 * EACCES, which is what a failure to become root has always meant to the client. */
static inline int kv_enter_root(kv_identity_t *id)
{
  if (kv_root_enter_user(id) == 0) {
    return 0;
  }
  errno = EACCES;
  return -1;
}

/* Reads whose result does not depend on who asks, only on whether the kernel lets the asker
 * through (status, user.* attributes, path-only opens): they run as the user and again as root
 * only when the user was refused, which keeps root's answer while sparing two switches per read
 * that the user may make anyway. */
static inline bool kv_refused(int err)
{
  return err == EACCES || err == EPERM;
}

/* A preprocess function of the library returns as root with the identity it saved; this gives
 * that back (when there is one) without disturbing errno. */
void kv_restore(kv_perm_ctx_t **ctx);

/* The connection record of the handle, or NULL (logged with the caller's name). */
kv_connection_private_data_t *kv_priv(vfs_handle_struct *handle, const char *caller);

int check_if_special_user(vfs_handle_struct *handle);

/* The one computer-account gate. Computer accounts bypass the library: every operation runs as
 * root through the next layer, and with allow_computeracct 1 the share is read-only for them.
 * `changes`: the operation would change the tree. ENFORCE: not a computer account, the handler
 * enforces; PASS: run the next layer as root; READ_ONLY: refuse with EACCES (the handler logs
 * what it refused). */
enum kv_gate { KV_GATE_ENFORCE, KV_GATE_PASS, KV_GATE_READ_ONLY };
enum kv_gate kv_computer_gate(vfs_handle_struct *handle, const kv_connection_private_data_t *priv,
                              bool changes);
int kv_audit_enabled(vfs_handle_struct *handle);
const char *kv_remote_host(void);
/* The connection's modification record, created on first need (NULL on allocation failure). */
modify_file_evt_s_t *kv_modify_record(kv_connection_private_data_t *priv);

/* What one open handle did to its file: written, created or renamed. The connection record's
 * flag alone cannot tell handles apart (opening B reset it while A's write was pending), so the
 * close decides on this; the connection record only carries the decision to the library. */
struct kv_handle_state {
  int modified;
};
/* The handle's state (added when `add`); NULL when there is none. */
struct kv_handle_state *kv_handle_state(vfs_handle_struct *handle, files_struct *fsp, int add);
/* Marks every open handle of the file (dev, ino) as modified: after a rename into it. */
void kv_mark_open_handles(vfs_handle_struct *handle, dev_t dev, ino_t ino);
/* Paths go on the caller's talloc context (the handler's frame); NULL with errno on failure.
 * Directory path of a descriptor (AT_FDCWD: the working directory). */
char *kv_getwd(TALLOC_CTX *mem_ctx, int fd);
/* Absolute path of `name` relative to dirfsp (NULL: the working directory); a reopen's
 * "/proc/self/fd/N" gives the object's own path. */
char *kv_abs_at(TALLOC_CTX *mem_ctx, const struct files_struct *dirfsp, const char *name);
/* A listing's folder path for the path-only opens of its entries (kv_abs_at), from fdopendir
 * (`owner`: the listing's record, `fd`: its stream's descriptor) to closedir. */
void kv_listing_add(const void *owner, int fd, const struct files_struct *fsp, const char *abs);
void kv_listing_remove(const void *owner);
/* Absolute path of an open handle, from its descriptor. */
char *kv_abs_of_fsp(TALLOC_CTX *mem_ctx, const struct files_struct *fsp);
/* Path below the share root of an absolute path ("." for the root itself), talloc'd on mem_ctx;
 * NULL for a path outside the share (smbd's own opens of "/" and the like). */
char *kv_share_relative(TALLOC_CTX *mem_ctx, vfs_handle_struct *handle, const char *abs);

/* Handlers. */
int kalvor_connect(vfs_handle_struct *handle, const char *service, const char *user);
void kalvor_disconnect(vfs_handle_struct *handle);
uint64_t kalvor_disk_free(vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                          uint64_t *bsize, uint64_t *dfree, uint64_t *dsize);
uint32_t kalvor_fs_capabilities(vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res);

DIR *kalvor_fdopendir(vfs_handle_struct *handle, files_struct *fsp, const char *mask,
                      uint32_t attributes);
struct dirent *kalvor_readdir(vfs_handle_struct *handle, struct files_struct *dirfsp, DIR *dirp,
                              SMB_STRUCT_STAT *sbuf);
void kalvor_seekdir(vfs_handle_struct *handle, DIR *dirp, long offset);
long kalvor_telldir(vfs_handle_struct *handle, DIR *dirp);
void kalvor_rewinddir(vfs_handle_struct *handle, DIR *dirp);
int kalvor_closedir(vfs_handle_struct *handle, DIR *dirp);

int kalvor_stat(vfs_handle_struct *handle, struct smb_filename *smb_fname);
int kalvor_lstat(vfs_handle_struct *handle, struct smb_filename *smb_fname);
int kalvor_fstat(vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf);
int kalvor_fstatat(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                   const struct smb_filename *smb_fname, SMB_STRUCT_STAT *sbuf, int flags);
int kalvor_chdir(vfs_handle_struct *handle, const struct smb_filename *smb_fname);
int kalvor_fntimes(vfs_handle_struct *handle, files_struct *fsp, struct smb_file_time *ft);
struct smb_filename *kalvor_realpath(vfs_handle_struct *handle, TALLOC_CTX *ctx,
                                     const struct smb_filename *smb_fname);
NTSTATUS kalvor_streaminfo(vfs_handle_struct *handle, struct files_struct *fsp,
                           TALLOC_CTX *mem_ctx, unsigned int *num_streams,
                           struct stream_struct **streams);
ssize_t kalvor_getxattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
                        void *value, size_t size);
ssize_t kalvor_listxattr(vfs_handle_struct *handle, struct files_struct *fsp, char *list,
                         size_t size);
int kalvor_removexattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name);
int kalvor_setxattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
                    const void *value, size_t size, int flags);
NTSTATUS kalvor_readdir_attr(vfs_handle_struct *handle, struct files_struct *fsp,
                             TALLOC_CTX *mem_ctx, struct readdir_attr_data **attr_data);
int kalvor_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode);
int kalvor_acl_set_fd(vfs_handle_struct *handle, files_struct *fsp, SMB_ACL_TYPE_T type,
                      SMB_ACL_T theacl);
NTSTATUS kalvor_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp, uint32_t security_info,
                            TALLOC_CTX *mem_ctx, struct security_descriptor **ppdesc);
NTSTATUS kalvor_fset_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
                            uint32_t security_info_sent, const struct security_descriptor *psd);

int kalvor_openat(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                  const struct smb_filename *smb_fname, struct files_struct *fsp,
                  const struct vfs_open_how *how);
NTSTATUS kalvor_create_file_be(vfs_handle_struct *handle, struct smb_request *req,
                               struct files_struct *dirfsp, struct smb_filename *smb_fname,
                               uint32_t access_mask, uint32_t share_access,
                               uint32_t create_disposition, uint32_t create_options,
                               uint32_t file_attributes, uint32_t oplock_request,
                               const struct smb2_lease *lease, uint64_t allocation_size,
                               uint32_t private_flags, struct security_descriptor *sd,
                               struct ea_list *ea_list, files_struct **result, int *pinfo,
                               const struct smb2_create_blobs *in_context_blobs,
                               struct smb2_create_blobs *out_context_blobs);
int kalvor_close(vfs_handle_struct *handle, files_struct *fsp);
ssize_t kalvor_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                      off_t offset);
struct tevent_req *kalvor_pwrite_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                      struct tevent_context *ev, struct files_struct *fsp,
                                      const void *data, size_t n, off_t offset);
ssize_t kalvor_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state);
int kalvor_mkdirat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                   const struct smb_filename *smb_fname, mode_t mode);
int kalvor_unlinkat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                    const struct smb_filename *smb_fname, int flags);
int kalvor_renameat(vfs_handle_struct *handle, struct files_struct *srcfsp,
                    const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
                    const struct smb_filename *smb_fname_dst);
int kalvor_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid);

#endif
