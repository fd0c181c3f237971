/* Opening, creating, writing, closing, making, removing and renaming objects. */
#include "includes.h"
#include "smbd/smbd.h"
#include "smbd/fd_handle.h"
#include "lib/util/tevent_unix.h"
#include "kv_module.h"

#define KV_NT_STATUS_NO_ROOT NT_STATUS(0xC0000429)

/* Sets the flag of the connection's shared record. Failing to allocate that record is only logged,
   because the file operation itself must not fail over event tracking. */
static void kv_mark_modified(kv_connection_private_data_t *priv, int value, const char *what)
{
  modify_file_evt_s_t *rec = kv_modify_record(priv);
  if (rec == NULL) {
    DEBUG(0, ("cannot allocate for modify struct so event optimization may not work %s\n", what));
    return;
  }
  rec->is_modified = value;
}

/* Holds root for this one call and returns -1 if the switch fails. kalvor_openat() tests errno
   after it returns, so nothing after the open may disturb errno. */
static int kv_next_openat_as_root(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                                  const struct smb_filename *smb_fname, struct files_struct *fsp,
                                  const struct vfs_open_how *how)
{
  kv_identity_t id;
  int fd = -1;

  if (kv_enter_root(&id) == 0) {
    fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    kv_root_leave(&id);
  }
  return fd;
}

/* smbd 4.17 opens in three shapes: path-only (O_PATH) lookups of every component, real opens of
 * an existing object as a reopen of "/proc/self/fd/N" from the working directory, and creates.
 * The object's share path is always the handle's name. */
int kalvor_openat(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                  const struct smb_filename *smb_fname, struct files_struct *fsp,
                  const struct vfs_open_how *how)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  e_open_mode_t mode;
  e_fsop_type_t op = FSOP_INVAL;
  struct stat st;
  char *full = NULL;
  const char *rel;
  int newly_created = 0, delete_on_folder = 0, fd = -1, rc, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  mode = kv_lib.mode2kalvormode(how->flags);
  switch (kv_computer_gate(handle, priv, mode == OPENMODE_WRITE || mode == OPENMODE_CREATE)) {
  case KV_GATE_READ_ONLY:
    DEBUG(0, ("open denied. computeracct has been set to read only, fname->base_name=%s\n",
              smb_fname->base_name));
    errno = EACCES;
    goto out;
  case KV_GATE_PASS:
    fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
    goto out;
  case KV_GATE_ENFORCE:
    break;
  }

  /* A named stream arrives with its file's name but a folder handle that need not be the
   * file's folder: the file's own handle names the object. */
  full = fsp->base_fsp != NULL ? kv_abs_of_fsp(frame, fsp->base_fsp)
                               : kv_abs_at(frame, dirfsp, smb_fname->base_name);
  if (full == NULL) {
    /* Without the object's path there is nothing to decide on: refuse. */
    DEBUG(0, ("Failed to allocate full_path (%s) (%s)\n", handle->conn->connectpath,
              smb_fname->base_name));
    goto out;
  }
  rel = kv_share_relative(frame, handle, full);
  if (rel == NULL) {
    /* Not below the share root: smbd's own opens ("/" and the like), left as they are, with
     * the user's own rights. */
    DEBUG(10, ("kalvor_openat: %s is outside the share\n", full));
    fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    goto out;
  }
  if (fsp->fsp_flags.is_pathref) {
    /* A lookup: the status check that hides objects, never an audit record or an event. */
    /* No record: the check alone, the identity stays the user's. */
    rc = kv_lib.stat_preprocess(priv, rel, handle->conn->connectpath, NULL);
    if (rc != 0) {
      DEBUG(5, ("STAT preproc failed conpath(%s) basename(%s):[%d]\n", handle->conn->connectpath,
                rel, rc));
      goto out;
    }
    /* What root would open, the user opens too unless refused on the way (a folder the user may
     * not search). */
    fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    if (fd < 0 && kv_refused(errno)) {
      fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
    }
    goto out;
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
    /* The library's reason as it gave it: EACCES for a refusal, its own errno otherwise. */
    goto out;
  }

  if (how->flags & O_PATH) {
    /* A path-only open creates, changes and reads nothing: what root would open, the user opens
     * too unless refused on the way. */
    fd = SMB_VFS_NEXT_OPENAT(handle, dirfsp, smb_fname, fsp, how);
    if (fd < 0 && kv_refused(errno)) {
      fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
    }
  } else {
    fd = kv_next_openat_as_root(handle, dirfsp, smb_fname, fsp, how);
  }
  if (mode != OPENMODE_WRITE) {
    if (fd < 0 && errno == EACCES) {
      DEBUG(0, ("Failed open with mode %0x due to inablity to enforce permissions\n", how->flags));
    }
    goto out;
  }
  if (fd < 0) {
    DEBUG(3, ("(%s:%d) SMB_VFS_NEXT_OPEN failed. \n", __FILE__, __LINE__));
    goto out;
  }
  if (!fsp->fsp_flags.is_directory && (fsp->access_mask & KV_WRITE_TYPE_ACCESS)) {
    modify_file_evt_s_t *rec;
    struct kv_handle_state *hs;

    kv_lib.open_postprocess(&st, NULL, &full, newly_created, priv);
    rec = kv_modify_record(priv);
    if (rec == NULL) {
      DEBUG(0, ("ENOMEM for privat_data->modify, event optimization may not work, "
                "full_path=%s\n", full));
    } else {
      TALLOC_FREE(rec->path);
      rec->is_modified = newly_created;
    }
    hs = kv_handle_state(handle, fsp, 1);
    if (hs == NULL) {
      DEBUG(0, ("no handle state for %s: its close falls back to the connection's flag\n", full));
    } else {
      hs->modified = newly_created;
    }
  } else {
    DEBUG(10, ("kalvor_open path=%s is a dir, no events generated\n", full));
  }

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
  return fd;
}

/* An open of an existing object for its status, attributes or security descriptor only. smbd
 * opens no descriptor for it (it keeps the path-only one of the look-up) and reads what it needs
 * through the module's handlers, which answer as the user and switch only after a refusal; any
 * real open inside still passes the open handler, which opens as root. So it runs as the user,
 * saving the switch on every status request of a client. */
static bool kv_is_attributes_open(uint32_t access_mask, uint32_t create_disposition,
                                  uint32_t create_options)
{
  const uint32_t attributes = SEC_FILE_READ_ATTRIBUTE | SEC_FILE_READ_EA | SEC_STD_READ_CONTROL |
                              SEC_STD_SYNCHRONIZE;

  return create_disposition == FILE_OPEN && (access_mask & ~attributes) == 0 &&
         (create_options & FILE_DELETE_ON_CLOSE) == 0;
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
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  NTSTATUS st = NT_STATUS_UNSUCCESSFUL;
  char *full = NULL;
  const char *rel;
  int rc, err, exists = 0, saved_errno;

#define KV_NEXT_CREATE()                                                                     \
  SMB_VFS_NEXT_CREATE_FILE(handle, req, dirfsp, smb_fname, access_mask, share_access,        \
                           create_disposition, create_options, file_attributes,              \
                           oplock_request, lease, allocation_size, private_flags, sd, ea_list, \
                           result, pinfo, in_context_blobs, out_context_blobs)

  if (priv == NULL) {
    goto out;
  }
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    if (kv_enter_root(&id) != 0) {
      DEBUG(0, ("Allocation failure for perm_ctx, fname=%s\n", smb_fname->base_name));
      st = KV_NT_STATUS_NO_ROOT;
      goto out;
    }
    st = KV_NEXT_CREATE();
    kv_root_leave(&id);
    goto out;
  }

  /* The create gets the parent as dirfsp but the whole path below the working directory (the
   * share root) as its name. */
  full = kv_abs_at(frame, NULL, smb_fname->base_name);
  if (full == NULL) {
    if (errno == ENOENT) {
      st = NT_STATUS_NOT_FOUND;
      goto out;
    }
    DEBUG(0, ("Alloc failed for full_path, smb_fname->base_name=%s\n", smb_fname->base_name));
    errno = ENOMEM;
    st = KV_NT_STATUS_NO_ROOT;
    goto out;
  }
  rel = kv_share_relative(frame, handle, full);
  if (rel == NULL) {
    DEBUG(1, ("create of %s outside the share refused\n", full));
    st = NT_STATUS_ACCESS_DENIED;
    goto out;
  }

  if (create_options & FILE_DIRECTORY_FILE) {
    int create = create_disposition == FILE_SUPERSEDE || create_disposition == FILE_CREATE ||
                 create_disposition == FILE_OPEN_IF || create_disposition == FILE_OVERWRITE_IF;
    rc = kv_lib.create_dir_preprocess((int)(access_mask & KV_DELETE_ACCESS), rel, &full, create,
                                      handle->conn->connectpath, priv, &ctx);
    if (rc != 0) {
      err = errno;
      DEBUG(1, ("create_dir_preprocess failed. preprocess_res=[%d], full_path=(%s)\n", rc, full));
      st = err == ENOMEM ? KV_NT_STATUS_NO_ROOT : NT_STATUS_ACCESS_DENIED;
      goto out;
    }
    /* No event here: the directory's own open or mkdir reports it. */
    st = KV_NEXT_CREATE();
    kv_restore(&ctx);
    goto out;
  }

  /* Without a place for the saved identity the library checks and stays the user. */
  rc = kv_lib.create_file_preprocess(
      (access_mask & KV_WRITE_DATA_ACCESS) ? 1 : 0, &full, rel, rel,
      kv_is_attributes_open(access_mask, create_disposition, create_options) ? NULL : &ctx,
      &exists, access_mask, create_disposition, create_options, handle->conn->connectpath, priv);
  if (rc != 0) {
    err = errno;
    kv_restore(&ctx);
    if (err == EACCES) {
      DEBUG(1, ("kalvor:%s preprocessing actions failed with access denied error.\n", __func__));
      st = NT_STATUS_ACCESS_DENIED;
    } else if (err == ENOMEM) {
      DEBUG(0, ("kalvor:%s preprocessing actions failed no memory error.\n", __func__));
      st = NT_STATUS_NO_MEMORY;
    } else {
      DEBUG(0, ("got unknown error from create_file_preprocess, preprocess_res=%d, assume "
                "EACCESS\n", rc));
      st = NT_STATUS_ACCESS_DENIED;
    }
    goto out;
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

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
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
  /* The handle's flag can already be cleared while the descriptor is still path-only, so the
     kernel is asked. The -1 of a failed fcntl() has all its bits set and would look like O_PATH,
     hence the separate test. */
  fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  return fl != -1 && (fl & O_PATH) != 0;
}

/* Reports the handle's history to the library and then closes. The report has to come first
   because close_preprocess() is given the open descriptor. Nothing in it can stop the close, whose
   result alone is returned. */
int kalvor_close(vfs_handle_struct *handle, files_struct *fsp)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = (kv_connection_private_data_t *)handle->data;
  int fd, rc;

  /* The record is read directly rather than through kv_priv(): a missing one must not prevent the
     close. Handles without write-type access and special accounts have nothing to report. */
  if (priv == NULL || !(fsp->access_mask & KV_WRITE_TYPE_ACCESS) ||
      kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    goto next;
  }
  fd = fsp->fh != NULL ? fsp_get_pathref_fd(fsp) : -1;
  if (kv_is_pathref_fd(fsp, fd)) {
    goto next;
  }
  /* With a reference count above 1 another handle still shares the descriptor, so this close does
     not end the file's use and no report is made for it. */
  if (fsp->fh == NULL || fh_get_refcount(fsp->fh) > 1) {
    DEBUG(1, ("Missed event due to missing file descriptor in fsp\n"));
  } else {
    modify_file_evt_s_t *local = NULL;
    struct kv_handle_state *hs = kv_handle_state(handle, fsp, 0);
    /* Copies this handle's flag into the shared record, through which the library learns it.
       Without a state of its own the handle is judged by whatever the record last held. */
    if (hs != NULL) {
      /* This handle's own history decides: one OPEN event if it changed the file, else (with
       * auditing) its audit record. */
      kv_mark_modified(priv, hs->modified, fsp_str_dbg(fsp));
      hs->modified = 0;
    }
    kv_lib.close_preprocess(kv_audit_enabled(handle), fd, priv, &local,
                            fsp->conn != NULL ? 1 : 0, kv_remote_host());
  }

next:
  /* With the caller's identity, as smbd closes everything else. */
  rc = SMB_VFS_NEXT_CLOSE(handle, fsp);
  TALLOC_FREE(frame);
  return rc;
}

/* No verdict is asked for here, since access was decided when the file was opened. The handler's
   own work is to note the change, both for the connection and for this handle. */
ssize_t kalvor_pwrite(vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                      off_t offset)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_identity_t id;
  ssize_t res = -1;

  if (priv == NULL) {
    goto out;
  }
  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("%s failed to allocate perm_ctx\n", __func__));
    goto out;
  }
  res = SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, offset);
  if (res != 0) {
    /* Marking the change may allocate and log, and either can alter errno; the caller needs the
       value the write itself left. */
    int saved_errno = errno;
    struct kv_handle_state *hs = kv_handle_state(handle, fsp, 1);
    kv_mark_modified(priv, 1, fsp_str_dbg(fsp));
    if (hs != NULL) {
      hs->modified = 1;
    }
    errno = saved_errno;
  }
  kv_root_leave(&id);

out:
  return res;
}

/* Lives as long as the request that owns it. The handle and file are kept because the completion
   callback receives nothing but the subrequest. */
struct kalvor_pwrite_state {
  ssize_t ret;
  vfs_handle_struct *handle;
  files_struct *fsp;
  struct vfs_aio_state vfs_aio_state;
};

static void kalvor_pwrite_done(struct tevent_req *subreq);

/* The asynchronous counterpart of kalvor_pwrite(). It submits under the caller's identity, as the
   descriptor's write access was fixed when it was opened, and leaves the change tracking to
   kalvor_pwrite_done(). */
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
  /* A null subrequest marks the request as failed for lack of memory. tevent_req_post() then
     delays its completion to the event loop, because the caller has not yet had a chance to set
     its callback. */
  if (tevent_req_nomem(subreq, req)) {
    return tevent_req_post(req, ev);
  }
  tevent_req_set_callback(subreq, kalvor_pwrite_done, req);
  return req;
}

/* Runs once the next layer has finished: it collects the result, releases the subrequest, records
   the change and completes the outer request, which wakes whoever will call kalvor_pwrite_recv(). */
static void kalvor_pwrite_done(struct tevent_req *subreq)
{
  struct tevent_req *req = tevent_req_callback_data(subreq, struct tevent_req);
  struct kalvor_pwrite_state *state = tevent_req_data(req, struct kalvor_pwrite_state);
  kv_connection_private_data_t *priv;

  /* No NEXT form is needed: the subrequest remembers the receive function of the layer that
     created it. */
  state->ret = SMB_VFS_PWRITE_RECV(subreq, &state->vfs_aio_state);
  TALLOC_FREE(subreq);
  /* A short write counts as a change like a full one; zero bytes or an error leaves both flags as
     they were. */
  if (state->ret > 0) {
    /* Looked up now instead of being stored at submission, so the callback works with the record
       the connection holds at completion. */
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
  /* The request completes normally even if the write failed. That failure travels as ret -1 with
     its error in vfs_aio_state. */
  tevent_req_done(req);
}

ssize_t kalvor_pwrite_recv(struct tevent_req *req, struct vfs_aio_state *vfs_aio_state)
{
  struct kalvor_pwrite_state *state = tevent_req_data(req, struct kalvor_pwrite_state);

  /* Catches failures of the request itself, such as the failed allocation in kalvor_pwrite_send().
     A failed write passes this test and is returned through the copied state below. */
  if (tevent_req_is_unix_error(req, &vfs_aio_state->error)) {
    return -1;
  }
  *vfs_aio_state = state->vfs_aio_state;
  return state->ret;
}

/* The library checks the new folder and prepares an identity, the next layer creates the folder
   under it, and the event follows only if that succeeded. Special accounts create it as root,
   without check or event, or are refused when they are read-only. */
int kalvor_mkdirat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                   const struct smb_filename *smb_fname, mode_t mode)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *full = NULL;
  int rc = -1, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  switch (kv_computer_gate(handle, priv, true)) {
  case KV_GATE_READ_ONLY:
    DEBUG(0, ("mkdir denied. computeracct has been set to read only, path=%s\n",
              smb_fname->base_name));
    errno = EACCES;
    goto out;
  case KV_GATE_PASS:
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);
    kv_root_leave(&id);
    goto out;
  case KV_GATE_ENFORCE:
    break;
  }
  /* The folder is named by its parent's descriptor, so the path is right even if the working
     directory is not the share root. */
  full = kv_abs_at(frame, dirfsp, smb_fname->base_name);
  if (full == NULL) {
    goto out;
  }
  if (kv_lib.mkdir_preprocess(handle->conn->connectpath, smb_fname->base_name, full, priv,
                              &ctx) != 0) {
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, -1));
    /* The library's reason as it gave it: EACCES for a refusal, its own errno otherwise. */
    goto out;
  }
  rc = SMB_VFS_NEXT_MKDIRAT(handle, dirfsp, smb_fname, mode);
  /* Restoring keeps errno, so a failed mkdir still reaches smbd with its own reason; the event
     below is then raised under the caller's identity. */
  kv_restore(&ctx);
  if (rc == 0) {
    kv_lib.mkdir_postprocess(priv, &full);
  } else {
    DEBUG(1, ("(%s:%d) Failed event, full_path=%s\n", __FILE__, __LINE__, full));
  }

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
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
  char *full;
  const char *rel;
  /* Starts as denied, so a path that cannot be built or lies outside the share is refused without
     asking the library. */
  int newly_created = 0, denied = 1;

  full = kv_abs_at(frame, dirfsp, smb_fname->base_name);
  rel = full != NULL ? kv_share_relative(frame, handle, full) : NULL;
  if (rel != NULL) {
    memset(&st, 0, sizeof(st));
    /* Nothing is opened: this call is made for its verdict alone. The final 0 turns auditing off,
       so the removal of a stream leaves no record of a file open. */
    denied = kv_lib.open_preprocess(handle->conn->connectpath, rel, &mode, &op, &full,
                                    &newly_created, 0, priv, &st, kv_remote_host(), &ctx, 0) != 0;
    kv_restore(&ctx);
  }
  if (denied) {
    DEBUG(1, ("kalvor:%s stream removal denied, base=%s stream=%s\n", __func__,
              smb_fname->base_name, smb_fname->stream_name));
  }
  TALLOC_FREE(frame);
  return denied;
}

int kalvor_unlinkat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                    const struct smb_filename *smb_fname, int flags)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  enum kv_gate gate;
  char *full = NULL, *dir = NULL;
  int rc = -1, is_dir, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  gate = kv_computer_gate(handle, priv, true);
  /* Only accounts under enforcement need this verdict; for the others the gate has already settled
     the matter. */
  if (smb_fname->stream_name != NULL && gate == KV_GATE_ENFORCE) {
    if (kv_stream_write_denied(handle, dirfsp, smb_fname, priv)) {
      errno = EACCES;
      goto out;
    }
    /* Past that verdict a stream goes the way computer accounts go: no event, read-only on a
     * read-only share. */
    DEBUG(3, ("%s: STREAM_NAME=%s exists so circumvent unlink\n", __func__,
              smb_fname->stream_name));
    /* Overrides the gate for an ordinary user: with allow_computeracct 1 the stream's removal is
       refused, with any other value it is done as root. */
    gate = priv->config.allow_computeracct == 1 ? KV_GATE_READ_ONLY : KV_GATE_PASS;
  }
  switch (gate) {
  case KV_GATE_READ_ONLY:
    DEBUG(0, ("unlink denied. computeracct has been set to  read only, "
              "path->base_name=%s\n", smb_fname->base_name));
    errno = EACCES;
    goto out;
  case KV_GATE_PASS:
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
    kv_root_leave(&id);
    goto out;
  case KV_GATE_ENFORCE:
    break;
  }

  /* Folders are removed with AT_REMOVEDIR; the cached status may be stale. */
  is_dir = (flags & AT_REMOVEDIR) || S_ISDIR(smb_fname->st.st_ex_mode);
  /* The parent comes from its own descriptor, so a relative name is resolved in the folder smbd
     means and not in the working directory. */
  dir = kv_getwd(frame, fsp_get_pathref_fd(dirfsp));
  if (dir == NULL) {
    DEBUG(0, ("Could not get current working directory for fd (%d)\n",
              fsp_get_pathref_fd(dirfsp)));
    errno = ENOENT;
    goto out;
  }
  /* This string is released with free() at the exit, unlike the talloc strings on the frame. full
     must stay NULL until here so that the early exits can pass through the same free(). */
  full = kv_lib.get_full_path(dir, smb_fname->base_name);
  if (full == NULL) {
    errno = ENOMEM;
    goto out;
  }
  if (is_dir) {
    /* The two library calls take their strings in different orders: rmdir_preprocess() has the
       full path first, unlink_preprocess() has it third. The types are the same, so the compiler
       would not notice a swap. */
    rc = kv_lib.rmdir_preprocess(full, handle->conn->connectpath, smb_fname->base_name, priv,
                                 &ctx);
  } else {
    /* The share root, not the parent: the enforcer resolves the object below the root. */
    rc = kv_lib.unlink_preprocess(handle->conn->connectpath, smb_fname->base_name, full, priv,
                                  &ctx);
  }
  if (rc != 0) {
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions,  preprocess_res = %d\n",
              __func__, rc));
    /* The library's non-zero code is turned into the -1 that smbd expects, with errno left as the
       library set it. */
    rc = -1;
    goto out;
  }
  rc = SMB_VFS_NEXT_UNLINKAT(handle, dirfsp, smb_fname, flags);
  kv_restore(&ctx);
  /* Events are raised only for a removal that happened, and after the prepared identity has been
     dropped. */
  if (rc == 0) {
    if (is_dir) {
      kv_lib.rmdir_postprocess(full, priv);
    } else {
      kv_lib.unlink_postprocess(full, priv);
    }
  } else {
    DEBUG(1, ("(%s:%d) Failed event for full_path=%s\n", __FILE__, __LINE__, full));
  }

out:
  /* free() and the release of the frame both come after this, so neither can replace the error
     being returned. */
  saved_errno = errno;
  free(full);
  TALLOC_FREE(frame);
  errno = saved_errno;
  return rc;
}

/* Both names are made absolute, checked by the library in one call, and renamed under the identity
   it prepared. Handles already open on the file are then marked as changed, so that their later
   close reports the file. */
int kalvor_renameat(vfs_handle_struct *handle, struct files_struct *srcfsp,
                    const struct smb_filename *smb_fname_src, struct files_struct *dstfsp,
                    const struct smb_filename *smb_fname_dst)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *src = NULL, *dst = NULL;
  int rc = -1, is_dir = 0, is_nav = 0, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  switch (kv_computer_gate(handle, priv, true)) {
  case KV_GATE_READ_ONLY:
    DEBUG(0, ("rename denied. computeracct has been set to read only, oldname->base_name=%s, "
              "newname->base_name=%s\n", smb_fname_src->base_name, smb_fname_dst->base_name));
    errno = EACCES;
    goto out;
  case KV_GATE_PASS:
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_RENAMEAT(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst);
    kv_root_leave(&id);
    goto out;
  case KV_GATE_ENFORCE:
    break;
  }
  /* Each name is resolved against its own folder handle, as source and target may lie in different
     directories. */
  src = kv_abs_at(frame, srcfsp, smb_fname_src->base_name);
  if (src == NULL) {
    goto out;
  }
  dst = kv_abs_at(frame, dstfsp, smb_fname_dst->base_name);
  if (dst == NULL) {
    goto out;
  }
  DEBUG(1, ("renameat [%s]->[%s] \n", src, dst));
  /* Besides its verdict, the call reports whether the source is a folder. That must be learnt
     before the rename, because rename_postprocess() needs it when the old name is gone. */
  if (kv_lib.rename_preprocess(handle->conn->connectpath, src, dst, &ctx, &is_dir, priv,
                               &is_nav) != 0) {
    DEBUG(1, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, -1));
    goto out;
  }
  rc = SMB_VFS_NEXT_RENAMEAT(handle, srcfsp, smb_fname_src, dstfsp, smb_fname_dst);
  if (rc == 0) {
    /* Still as root: the handles open on the renamed file now hold a changed name. */
    struct stat moved;
    /* The target is examined after the move, so its device and inode are those of the moved
       object, which open handles still refer to. Folders are left out, since the marks concern
       file contents. */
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
      /* The shared flag covers handles that have no state of their own, whose close falls back on
         it. */
      rec->is_modified = 1;
    }
    /* The new path comes first here, the reverse of rename_preprocess(); both are plain strings,
       so a mix-up would compile. */
    kv_lib.rename_postprocess(dst, src, is_dir, priv);
  }

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
  return rc;
}

/* Giving a file to another owner needs root on Linux, so the call is wrapped in the identity
   switch. If the switch fails, -1 is returned and the owner stays as it was. */
int kalvor_fchown(vfs_handle_struct *handle, files_struct *fsp, uid_t uid, gid_t gid)
{
  kv_identity_t id;
  int rc = -1;

  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("%s failed to allocate perm_ctx, smb_fname->base_name=%s\n", __func__,
              fsp_str_dbg(fsp)));
    goto out;
  }
  rc = SMB_VFS_NEXT_FCHOWN(handle, fsp, uid, gid);
  kv_root_leave(&id);

out:
  return rc;
}
