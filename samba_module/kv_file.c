/* Opening, creating, writing, closing, making, removing and renaming objects. */
#include "includes.h"
#include "smbd/smbd.h"
#include "smbd/fd_handle.h"
#include "lib/util/tevent_unix.h"
#include "kv_module.h"

#define KV_NT_STATUS_NO_ROOT NT_STATUS(0xC0000429)

static void kv_mark_modified(kv_connection_private_data_t *priv, int value, const char *what)
{
  modify_file_evt_s_t *rec = kv_modify_record(priv);
  if (rec == NULL) {
    DEBUG(0, ("cannot allocate for modify struct so event optimization may not work %s\n", what));
    return;
  }
  rec->is_modified = value;
}

static int kv_next_openat_as_root(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                                  const struct smb_filename *smb_fname, struct files_struct *fsp,
                                  const struct vfs_open_how *how)
{
  kv_identity_t id;
  int fd;

  if (kv_enter_root(&id) != 0) {
    errno = EACCES;
    return -1;
  }
  fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
  kv_root_leave(&id);
  return fd;
}

/* smbd 4.17 opens in three shapes: path-only (O_PATH) lookups of every component, real opens of
 * an existing object as a reopen of "/proc/self/fd/N" from the working directory, and creates.
 * The object's share path is always the handle's name. */
int kalvor_openat(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                  const struct smb_filename *smb_fname, struct files_struct *fsp,
                  const struct vfs_open_how *how)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  e_open_mode_t mode;
  e_fsop_type_t op = FSOP_INVAL;
  struct stat st;
  char *rel, *full;
  int newly_created = 0, delete_on_folder = 0, fd, rc;

  if (priv == NULL) {
    return -1;
  }
  mode = kv_lib.mode2kalvormode(how->flags);
  if (check_if_special_user(handle)) {
    if ((mode == OPENMODE_WRITE || mode == OPENMODE_CREATE) &&
        priv->config.allow_computeracct == 1) {
      DEBUG(0, ("open denied. computeracct has been set to read only, fname->base_name=%s\n",
                smb_fname->base_name));
      errno = EACCES;
      return -1;
    }
    return kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
  }

  /* A named stream arrives with its file's name but a folder handle that need not be the
   * file's folder: the file's own handle names the object. */
  full = fsp->base_fsp != NULL ? kv_abs_of_fsp(fsp->base_fsp)
                               : kv_abs_at(dirfsp, smb_fname->base_name);
  if (full == NULL) {
    /* Without the object's path there is nothing to decide on: refuse. */
    DEBUG(0, ("Failed to allocate full_path (%s) (%s)\n", handle->conn->connectpath,
              smb_fname->base_name));
    return -1;
  }
  rel = kv_share_relative(talloc_tos(), handle, full);
  if (rel == NULL) {
    /* Not below the share root: smbd's own opens ("/" and the like), left as they are, with
     * the user's own rights. */
    DEBUG(10, ("kalvor_openat: %s is outside the share\n", full));
    free(full);
    return SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
  }
  if (fsp->fsp_flags.is_pathref) {
    /* A lookup: the status check that hides objects, never an audit record or an event. */
    free(full);
    rc = kv_lib.stat_preprocess(priv, rel, handle->conn->connectpath, &ctx);
    if (rc != 0) {
      int e = errno;
      DEBUG(5, ("STAT preproc failed conpath(%s) basename(%s):[%d]\n", handle->conn->connectpath,
                rel, rc));
      TALLOC_FREE(rel);
      errno = e;
      return -1;
    }
    TALLOC_FREE(rel);
    fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    kv_restore(&ctx);
    return fd;
  }

  if (fsp->fsp_flags.is_directory) {
    delete_on_folder = (fsp->access_mask & KV_DELETE_ACCESS) ? 1 : 0;
  }
  memset(&st, 0, sizeof(st));
  rc = kv_lib.open_preprocess(handle->conn->connectpath, rel, &mode, &op, &full, &newly_created,
                              delete_on_folder, priv, &st, kv_remote_host(), &ctx,
                              kv_audit_enabled(handle));
  kv_restore(&ctx);
  if (rc != 0) {
    DEBUG(1, ("FSP OPENAT preproc failed path:%s conn:[%p] fsp:[%p]  user:[%s] error:[%d]\n", full,
              (void *)handle->conn, (void *)fsp, priv->user_name_as_passed_in, errno));
    free(full);
    TALLOC_FREE(rel);
    errno = EACCES;
    return -1;
  }
  TALLOC_FREE(rel);

  if (mode == OPENMODE_WRITE) {
    fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
    if (fd >= 0) {
      if (!fsp->fsp_flags.is_directory && (fsp->access_mask & KV_WRITE_TYPE_ACCESS)) {
        modify_file_evt_s_t *rec;
        kv_lib.open_postprocess(&st, NULL, &full, newly_created, priv);
        rec = kv_modify_record(priv);
        if (rec == NULL) {
          DEBUG(0, ("ENOMEM for privat_data->modify, event optimization may not work, "
                    "full_path=%s\n", full));
        } else {
          TALLOC_FREE(rec->path);
          rec->is_modified = newly_created;
        }
        {
          struct kv_handle_state *hs = kv_handle_state(handle, fsp, 1);
          if (hs == NULL) {
            DEBUG(0, ("no handle state for %s: its close falls back to the connection's flag\n", full));
          } else {
            hs->modified = newly_created;
          }
        }
      } else {
        DEBUG(10, ("kalvor_open path=%s is a dir, no events generated\n", full));
      }
    } else {
      DEBUG(3, ("(%s:%d) SMB_VFS_NEXT_OPEN failed. \n", __FILE__, __LINE__));
    }
  } else {
    fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
    if (fd < 0 && errno == EACCES) {
      DEBUG(0, ("Failed open with mode %0x due to inablity to enforce permissions\n", how->flags));
    }
  }
  {
    int e = errno;
    free(full);
    errno = e;
  }
  return fd;
}

NTSTATUS kalvor_create_file_be(vfs_handle_struct *handle, struct smb_request *req,
                               struct files_struct *dirfsp, struct smb_filename *smb_fname,
                               uint32_t access_mask, uint32_t share_access,
                               uint32_t create_disposition, uint32_t create_options,
                               uint32_t file_attributes, uint32_t oplock_request,
                               const struct smb2_lease *lease, uint64_t allocation_size,
                               uint32_t private_flags, struct security_descriptor *sd,
                               struct ea_list *ea_list, files_struct **result, int *pinfo,
                               const struct smb2_create_blobs *in_context_blobs,
                               struct smb2_create_blobs *out_context_blobs)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  NTSTATUS st;
  char *rel, *full;
  int rc;

#define KV_NEXT_CREATE()                                                                     \
  SMB_VFS_NEXT_CREATE_FILE(handle, req, dirfsp, smb_fname, access_mask, share_access,        \
                           create_disposition, create_options, file_attributes,              \
                           oplock_request, lease, allocation_size, private_flags, sd, ea_list, \
                           result, pinfo, in_context_blobs, out_context_blobs)

  if (priv == NULL) {
    return NT_STATUS_UNSUCCESSFUL;
  }
  if (check_if_special_user(handle)) {
    if (kv_enter_root(&id) != 0) {
      DEBUG(0, ("Allocation failure for perm_ctx, fname=%s\n", smb_fname->base_name));
      return KV_NT_STATUS_NO_ROOT;
    }
    st = KV_NEXT_CREATE();
    kv_root_leave(&id);
    return st;
  }

  /* The create gets the parent as dirfsp but the whole path below the working directory (the
   * share root) as its name. */
  full = kv_abs_at(NULL, smb_fname->base_name);
  if (full == NULL) {
    if (errno == ENOENT) {
      return NT_STATUS_NOT_FOUND;
    }
    DEBUG(0, ("Alloc failed for full_path, smb_fname->base_name=%s\n", smb_fname->base_name));
    errno = ENOMEM;
    return KV_NT_STATUS_NO_ROOT;
  }
  rel = kv_share_relative(talloc_tos(), handle, full);
  if (rel == NULL) {
    DEBUG(1, ("create of %s outside the share refused\n", full));
    free(full);
    return NT_STATUS_ACCESS_DENIED;
  }

  if (create_options & FILE_DIRECTORY_FILE) {
    int create = create_disposition == FILE_SUPERSEDE || create_disposition == FILE_CREATE ||
                 create_disposition == FILE_OPEN_IF || create_disposition == FILE_OVERWRITE_IF;
    rc = kv_lib.create_dir_preprocess((int)(access_mask & KV_DELETE_ACCESS), rel, &full, create,
                                      handle->conn->connectpath, priv, &ctx);
    if (rc != 0) {
      int e = errno;
      DEBUG(1, ("create_dir_preprocess failed. preprocess_res=[%d], full_path=(%s)\n", rc, full));
      free(full);
      TALLOC_FREE(rel);
      return e == ENOMEM ? KV_NT_STATUS_NO_ROOT : NT_STATUS_ACCESS_DENIED;
    }
    st = KV_NEXT_CREATE();
    kv_restore(&ctx);
    free(full);
    TALLOC_FREE(rel);
    return st;
  }

  {
    int write_access = (access_mask & KV_WRITE_DATA_ACCESS) ? 1 : 0;
    int exists = 0;
    rc = kv_lib.create_file_preprocess(write_access, &full, rel, rel, &ctx, &exists, access_mask,
                                       create_disposition, create_options,
                                       handle->conn->connectpath, priv);
  }
  if (rc != 0) {
    int e = errno;
    kv_restore(&ctx);
    free(full);
    TALLOC_FREE(rel);
    if (e == EACCES) {
      DEBUG(1, ("kalvor:%s preprocessing actions failed with access denied error.\n", __func__));
      return NT_STATUS_ACCESS_DENIED;
    }
    if (e == ENOMEM) {
      DEBUG(0, ("kalvor:%s preprocessing actions failed no memory error.\n", __func__));
      return NT_STATUS_NO_MEMORY;
    }
    DEBUG(0, ("got unknown error from create_file_preprocess, preprocess_res=%d, assume "
              "EACCESS\n", rc));
    return NT_STATUS_ACCESS_DENIED;
  }
  st = KV_NEXT_CREATE();
  kv_restore(&ctx);
  if (!NT_STATUS_IS_OK(st)) {
    DEBUG(2, ("NOT writing any VFS event for path=%s failed with ntstatus=0x%x\n", full,
              NT_STATUS_V(st)));
  } else {
    /* The open inside the create has reported a new file; only later writes are changes. */
    kv_mark_modified(priv, 0, full);
  }
  free(full);
  TALLOC_FREE(rel);
  return st;
#undef KV_NEXT_CREATE
}

/* A path-only descriptor: the lookup handle that a reopen closes after the real open. */
static bool kv_is_pathref_fd(const files_struct *fsp, int fd)
{
  int fl;

  if (fsp->fsp_flags.is_pathref) {
    return true;
  }
  fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  return fl != -1 && (fl & O_PATH) != 0;
}

int kalvor_close(vfs_handle_struct *handle, files_struct *fsp)
{
  kv_connection_private_data_t *priv = (kv_connection_private_data_t *)handle->data;

  if (priv != NULL && !check_if_special_user(handle) &&
      (fsp->access_mask & KV_WRITE_TYPE_ACCESS)) {
    int fd = fsp->fh != NULL ? fsp_get_pathref_fd(fsp) : -1;
    if (!kv_is_pathref_fd(fsp, fd)) {
      if (fsp->fh == NULL || fh_get_refcount(fsp->fh) > 1) {
        DEBUG(1, ("Missed event due to missing file descriptor in fsp\n"));
      } else {
        modify_file_evt_s_t *local = NULL;
        struct kv_handle_state *hs = kv_handle_state(handle, fsp, 0);
        if (hs != NULL) {
          /* This handle's own history decides: one OPEN event if it changed the file, else
           * (with auditing) its audit record. */
          kv_mark_modified(priv, hs->modified, fsp_str_dbg(fsp));
          hs->modified = 0;
        }
        kv_lib.close_preprocess(kv_audit_enabled(handle), fd, priv, &local,
                                fsp->conn != NULL ? 1 : 0, kv_remote_host());
      }
    }
  }
  return SMB_VFS_NEXT_CLOSE(handle, fsp);
}

ssize_t kalvor_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                      off_t offset)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_identity_t id;
  ssize_t res;

  if (priv == NULL) {
    return -1;
  }
  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("%s failed to allocate perm_ctx\n", __func__));
    errno = EACCES;
    return -1;
  }
  res = SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, offset);
  if (res != 0) {
    int e = errno;
    struct kv_handle_state *hs = kv_handle_state(handle, fsp, 1);
    kv_mark_modified(priv, 1, fsp_str_dbg(fsp));
    if (hs != NULL) {
      hs->modified = 1;
    }
    errno = e;
  }
  kv_root_leave(&id);
  return res;
}

struct kalvor_pwrite_state {
  ssize_t ret;
  vfs_handle_struct *handle;
  files_struct *fsp;
  struct vfs_aio_state vfs_aio_state;
};

static void kalvor_pwrite_done(struct tevent_req *subreq);

struct tevent_req *kalvor_pwrite_send(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                      struct tevent_context *ev, struct files_struct *fsp,
                                      const void *data, size_t n, off_t offset)
{
  struct tevent_req *req, *subreq;
  struct kalvor_pwrite_state *state;

  req = tevent_req_create(mem_ctx, &state, struct kalvor_pwrite_state);
  if (req == NULL) {
    return NULL;
  }
  state->handle = handle;
  state->fsp = fsp;
  subreq = SMB_VFS_NEXT_PWRITE_SEND(state, ev, handle, fsp, data, n, offset);
  if (tevent_req_nomem(subreq, req)) {
    return tevent_req_post(req, ev);
  }
  tevent_req_set_callback(subreq, kalvor_pwrite_done, req);
  return req;
}

static void kalvor_pwrite_done(struct tevent_req *subreq)
{
  struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
  struct kalvor_pwrite_state *state = tevent_req_data(req, struct kalvor_pwrite_state);
  kv_connection_private_data_t *priv;

  state->ret = SMB_VFS_PWRITE_RECV(subreq, &state->vfs_aio_state);
  TALLOC_FREE(subreq);
  if (state->ret > 0) {
    priv = (kv_connection_private_data_t *)state->handle->data;
    if (priv != NULL) {
      modify_file_evt_s_t *rec = kv_modify_record(priv);
      if (rec == NULL) {
        DEBUG(0, ("%s: cannot allocate for modify struct so event optimization may not work",
                  __func__));
      } else {
        rec->is_modified = 1;
      }
      {
        struct kv_handle_state *hs = kv_handle_state(state->handle, state->fsp, 1);
        if (hs != NULL) {
          hs->modified = 1;
        }
      }
    }
  }
  tevent_req_done(req);
}

ssize_t kalvor_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
  struct kalvor_pwrite_state *state = tevent_req_data(req, struct kalvor_pwrite_state);

  if (tevent_req_is_unix_error(req, &vfs_aio_state->error)) {
    return -1;
  }
  *vfs_aio_state = state->vfs_aio_state;
  return state->ret;
}

int kalvor_mkdirat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                   const struct smb_filename *smb_fname, mode_t mode)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *full;
  int rc;

  if (priv == NULL) {
    return -1;
  }
  if (check_if_special_user(handle)) {
    if (priv->config.allow_computeracct == 1) {
      DEBUG(0, ("mkdir denied. computeracct has been set to read only, path=%s\n",
                smb_fname->base_name));
      errno = EACCES;
      return -1;
    }
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);
    kv_root_leave(&id);
    return rc;
  }
  full = kv_abs_at(dirfsp, smb_fname->base_name);
  if (full == NULL) {
    return -1;
  }
  if (kv_lib.mkdir_preprocess(handle->conn->connectpath, smb_fname->base_name, full, priv,
                              &ctx) != 0) {
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, -1));
    free(full);
    errno = EACCES;
    return -1;
  }
  rc = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);
  kv_restore(&ctx);
  if (rc == 0) {
    kv_lib.mkdir_postprocess(priv, &full);
  } else {
    DEBUG(1, ("(%s:%d) Failed event, full_path=%s\n", __FILE__, __LINE__, full));
  }
  {
    int e = errno;
    free(full);
    errno = e;
  }
  return rc;
}

/* Removing a stream changes the file it belongs to: it needs the verdict that writing the base
 * file needs. Non-zero when that verdict is no. */
static int kv_stream_write_denied(vfs_handle_struct *handle, struct files_struct *dirfsp,
                                  const struct smb_filename *smb_fname,
                                  kv_connection_private_data_t *priv)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_perm_ctx_t *ctx = NULL;
  e_open_mode_t mode = OPENMODE_WRITE;
  e_fsop_type_t op = FSOP_INVAL;
  struct stat st;
  char *full, *rel;
  int newly_created = 0, denied = 1;

  full = kv_abs_at(dirfsp, smb_fname->base_name);
  rel = full != NULL ? kv_share_relative(frame, handle, full) : NULL;
  if (rel != NULL) {
    memset(&st, 0, sizeof(st));
    denied = kv_lib.open_preprocess(handle->conn->connectpath, rel, &mode, &op, &full,
                                    &newly_created, 0, priv, &st, kv_remote_host(), &ctx, 0) != 0;
    kv_restore(&ctx);
  }
  if (denied) {
    DEBUG(1, ("kalvor:%s stream removal denied, base=%s stream=%s\n", __func__,
              smb_fname->base_name, smb_fname->stream_name));
  }
  free(full);
  TALLOC_FREE(frame);
  return denied;
}

int kalvor_unlinkat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                    const struct smb_filename *smb_fname, int flags)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *full, *dir;
  int rc, is_dir, special;

  if (priv == NULL) {
    return -1;
  }
  special = check_if_special_user(handle);
  if (smb_fname->stream_name != NULL && !special && kv_stream_write_denied(handle, dirfsp, smb_fname, priv)) {
    errno = EACCES;
    return -1;
  }
  if (smb_fname->stream_name != NULL || special) {
    if (smb_fname->stream_name != NULL) {
      DEBUG(3, ("%s: STREAM_NAME=%s exists so circumvent unlink\n", __func__,
                smb_fname->stream_name));
    }
    if (priv->config.allow_computeracct == 1) {
      DEBUG(0, ("unlink denied. computeracct has been set to  read only, "
                "path->base_name=%s\n", smb_fname->base_name));
      errno = EACCES;
      return -1;
    }
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
    kv_root_leave(&id);
    return rc;
  }
  /* Folders are removed with AT_REMOVEDIR; the cached status may be stale. */
  is_dir = (flags & AT_REMOVEDIR) || S_ISDIR(smb_fname->st.st_ex_mode);
  dir = kv_getwd(fsp_get_pathref_fd(dirfsp));
  if (dir == NULL) {
    DEBUG(0, ("Could not get current working directory for fd (%d)\n",
              fsp_get_pathref_fd(dirfsp)));
    errno = ENOENT;
    return -1;
  }
  full = kv_lib.get_full_path(dir, smb_fname->base_name);
  if (full == NULL) {
    free(dir);
    errno = ENOMEM;
    return -1;
  }
  if (is_dir) {
    rc = kv_lib.rmdir_preprocess(full, handle->conn->connectpath, smb_fname->base_name, priv,
                                 &ctx);
  } else {
    /* The share root, not the parent: the enforcer resolves the object below the root. */
    rc = kv_lib.unlink_preprocess(handle->conn->connectpath, smb_fname->base_name, full, priv,
                                  &ctx);
  }
  if (rc != 0) {
    int e = errno;
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions,  preprocess_res = %d\n",
              __func__, rc));
    free(full);
    free(dir);
    errno = e;
    return -1;
  }
  rc = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
  kv_restore(&ctx);
  if (rc == 0) {
    if (is_dir) {
      kv_lib.rmdir_postprocess(full, priv);
    } else {
      kv_lib.unlink_postprocess(full, priv);
    }
  } else {
    DEBUG(1, ("(%s:%d) Failed event for full_path=%s\n", __FILE__, __LINE__, full));
  }
  {
    int e = errno;
    free(full);
    free(dir);
    errno = e;
  }
  return rc;
}

int kalvor_renameat(vfs_handle_struct *handle, struct files_struct *srcfsp,
                    const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
                    const struct smb_filename *smb_fname_dst)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *src, *dst;
  int rc, is_dir = 0, is_nav = 0;

  if (priv == NULL) {
    return -1;
  }
  if (check_if_special_user(handle)) {
    if (priv->config.allow_computeracct == 1) {
      DEBUG(0, ("rename denied. computeracct has been set to read only, oldname->base_name=%s, "
                "newname->base_name=%s\n", smb_fname_src->base_name, smb_fname_dst->base_name));
      errno = EACCES;
      return -1;
    }
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_RENAMEAT(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst);
    kv_root_leave(&id);
    return rc;
  }
  src = kv_abs_at(srcfsp, smb_fname_src->base_name);
  if (src == NULL) {
    return -1;
  }
  dst = kv_abs_at(dstfsp, smb_fname_dst->base_name);
  if (dst == NULL) {
    free(src);
    return -1;
  }
  DEBUG(1, ("renameat [%s]->[%s] \n", src, dst));
  if (kv_lib.rename_preprocess(handle->conn->connectpath, src, dst, &ctx, &is_dir, priv,
                               &is_nav) != 0) {
    int e = errno;
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, -1));
    free(src);
    free(dst);
    errno = e;
    return -1;
  }
  rc = SMB_VFS_NEXT_RENAMEAT(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst);
  if (rc == 0) {
    /* Still as root: the handles open on the renamed file now hold a changed name. */
    struct stat moved;
    if (stat(dst, &moved) == 0 && S_ISREG(moved.st_mode)) {
      kv_mark_open_handles(handle, moved.st_dev, moved.st_ino);
    }
  }
  kv_restore(&ctx);
  if (rc != 0) {
    DEBUG(1, ("Rename failed [%s]->[%s]\n", src, dst));
  } else {
    modify_file_evt_s_t *rec = kv_modify_record(priv);
    if (rec == NULL) {
      DEBUG(0, ("Allocation for modify struct failed event optimization may not work [%s]->[%s]\n",
                src, dst));
    } else {
      rec->is_modified = 1;
    }
    kv_lib.rename_postprocess(dst, src, is_dir, priv);
  }
  {
    int e = errno;
    free(src);
    free(dst);
    errno = e;
  }
  return rc;
}

int kalvor_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
  kv_identity_t id;
  int rc;

  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("%s failed to allocate perm_ctx, smb_fname->base_name=%s\n", __func__,
              fsp_str_dbg(fsp)));
    return -1;
  }
  rc = SMB_VFS_NEXT_FCHOWN(handle, fsp, uid, gid);
  kv_root_leave(&id);
  return rc;
}
