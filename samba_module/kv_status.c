/* Status, file times, working directory, attributes, streams and security descriptors.
 * Permissions live in the cloud's map, not in the file system: mode and ACL changes from clients
 * are accepted and dropped, and every object shows one fixed descriptor. */
#include "includes.h"
#include "smbd/smbd.h"
#include "../libcli/security/security.h"
#include "kv_module.h"

/* Returned by the NTSTATUS handlers when the switch to root fails; the handlers with an int or
   ssize_t result return -1 in that case. */
#define KV_NT_STATUS_NO_ROOT NT_STATUS(0xC0000429)
/* Others may read, write and search: the share's real decisions are the map's. */
#define KV_OPEN_MODE_BITS 0007

static int kv_status_common(vfs_handle_struct *handle, struct smb_filename *smb_fname,
                            int is_lstat)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  const char *abs, *name;
  int rc = -1, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    kv_enter_root(&id);
    rc = is_lstat ? SMB_VFS_NEXT_LSTAT(handle, smb_fname) : SMB_VFS_NEXT_STAT(handle, smb_fname);
    kv_root_leave(&id);
    goto out;
  }
  /* The check takes the path below the share root, whatever smbd's working directory is. */
  abs = kv_abs_at(frame, NULL, smb_fname->base_name);
  if (abs == NULL) {
    goto out;
  }
  name = kv_share_relative(frame, handle, abs);
  DEBUG(1, ("BULLSEYE :STAT basename adjustment (%p:%s):{%p:%s}\n", (void *)smb_fname->base_name,
            smb_fname->base_name, (const void *)name, name ? name : "NULL"));
  if (name == NULL) {
    /* Outside the share: smbd's own lookups, with the user's own rights. */
    rc = is_lstat ? SMB_VFS_NEXT_LSTAT(handle, smb_fname) : SMB_VFS_NEXT_STAT(handle, smb_fname);
    goto out;
  }
  if (is_lstat) {
    rc = kv_lib.lstat_preprocess(handle->conn->connectpath, name, &ctx, priv);
  } else {
    /* No record: the check alone, the identity stays the user's. */
    rc = kv_lib.stat_preprocess(priv, name, handle->conn->connectpath, NULL);
  }
  if (rc != 0) {
    if (is_lstat) {
      DEBUG(0, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
                __func__, rc));
    } else {
      DEBUG(0, ("STAT preproc failed conpath(%s) basename(%s):[%d]\n", handle->conn->connectpath,
                smb_fname->base_name, rc));
    }
    rc = -1;
    goto out;
  }
  /* The stat check leaves the identity as it was (lstat's returns as root): a status read gives
   * root's answer to the user too unless the kernel refuses the user, and only then is root
   * asked. */
  rc = is_lstat ? SMB_VFS_NEXT_LSTAT(handle, smb_fname) : SMB_VFS_NEXT_STAT(handle, smb_fname);
  if (rc != 0 && ctx == NULL && kv_refused(errno)) {
    kv_identity_t root_id;
    if (kv_enter_root(&root_id) == 0) {
      rc = is_lstat ? SMB_VFS_NEXT_LSTAT(handle, smb_fname) : SMB_VFS_NEXT_STAT(handle, smb_fname);
      kv_root_leave(&root_id);
    }
  }
  kv_restore(&ctx);
  if (rc == 0) {
    smb_fname->st.st_ex_mode |= KV_OPEN_MODE_BITS;
  }

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
  return rc;
}

int kalvor_stat(vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
  return kv_status_common(handle, smb_fname, 0);
}

int kalvor_lstat(vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
  return kv_status_common(handle, smb_fname, 1);
}

/* smbd 4.17 answers most status queries with a path-only open and fstat: the check sits on the
 * open, the mode bits are added here as the stat handler adds them. A status read through a
 * descriptor is never refused by the kernel, so root is only asked after a refusal (of a layer
 * below that reads by path). */
int kalvor_fstat(vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
  kv_identity_t id;
  int rc = SMB_VFS_NEXT_FSTAT(handle, fsp, sbuf);

  if (rc != 0 && kv_refused(errno)) {
    if (kv_enter_root(&id) != 0) {
      DEBUG(0, ("%s failed to allocate perm_ctx, path=%s\n", __func__, fsp_str_dbg(fsp)));
      goto out;
    }
    rc = SMB_VFS_NEXT_FSTAT(handle, fsp, sbuf);
    kv_root_leave(&id);
  }
  if (rc == 0 && kv_computer_gate(handle, NULL, false) == KV_GATE_ENFORCE) {
    sbuf->st_ex_mode |= KV_OPEN_MODE_BITS;
  }

out:
  return rc;
}

/* By path: only a folder the user may not search refuses the user, and root then reads it. */
int kalvor_fstatat(vfs_handle_struct *handle, const struct files_struct *dirfsp,
                   const struct smb_filename *smb_fname, SMB_STRUCT_STAT *sbuf, int flags)
{
  kv_identity_t id;
  int rc = SMB_VFS_NEXT_FSTATAT(handle, dirfsp, smb_fname, sbuf, flags);

  if (rc != 0 && kv_refused(errno)) {
    if (kv_enter_root(&id) != 0) {
      DEBUG(0, ("%s failed to allocate perm_ctx, path=%s\n", __func__, smb_fname->base_name));
      goto out;
    }
    rc = SMB_VFS_NEXT_FSTATAT(handle, dirfsp, smb_fname, sbuf, flags);
    kv_root_leave(&id);
  }
  if (rc == 0 && kv_computer_gate(handle, NULL, false) == KV_GATE_ENFORCE) {
    sbuf->st_ex_mode |= KV_OPEN_MODE_BITS;
  }

out:
  return rc;
}

int kalvor_chdir(vfs_handle_struct *handle, const struct smb_filename *smb_fname)
{
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  int rc = -1;

  if (priv == NULL) {
    goto out;
  }
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_CHDIR(handle, smb_fname);
    kv_root_leave(&id);
    goto out;
  }
  if (kv_lib.chdir_preprocess(smb_fname->base_name, handle->conn->connectpath, priv, &ctx) != 0) {
    DEBUG(0, ("CHDIR preprocessing failed with {%s}{%s} [%d]\n", handle->conn->connectpath,
              smb_fname->base_name, -1));
    goto out;
  }
  rc = SMB_VFS_NEXT_CHDIR(handle, smb_fname);
  kv_restore(&ctx);

out:
  return rc;
}

/* Either source is enough: the handle's directory flag or the mode in the cached status of its
   name. A handle may have no name, hence the NULL test before the mode is read. */
static bool kv_fsp_is_dir(const files_struct *fsp)
{
  return fsp->fsp_flags.is_directory ||
         (fsp->fsp_name != NULL && S_ISDIR(fsp->fsp_name->st.st_ex_mode));
}

int kalvor_fntimes(vfs_handle_struct *handle, files_struct *fsp, struct smb_file_time *ft)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_perm_ctx_t *ctx = NULL;
  kv_identity_t id;
  char *full = NULL;
  const char *abs, *name;
  int rc = -1, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    kv_enter_root(&id);
    rc = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
    kv_root_leave(&id);
    goto out;
  }
  if (kv_fsp_is_dir(fsp)) {
    kv_lib.ntimes_dir_preprocess(&ctx, fsp_str_dbg(fsp));
    rc = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
    saved_errno = errno;
    kv_lib.ntimes_dir_postprocess(ctx);
    errno = saved_errno;
    goto out;
  }
  abs = kv_abs_of_fsp(frame, fsp);
  name = kv_share_relative(frame, handle, abs);
  if (name == NULL) {
    rc = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
    goto out;
  }
  rc = kv_lib.ntimes_file_preprocess(&full, handle->conn->connectpath, name, &ctx);
  if (rc != 0) {
    DEBUG(0, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, rc));
    kv_restore(&ctx);
    goto out;
  }
  rc = SMB_VFS_NEXT_FNTIMES(handle, fsp, ft);
  kv_restore(&ctx);
  if (rc == 0) {
    /* smbd sets the times at every close after a write: that change is reported once, by the
     * close of the write handle, so a pending write suppresses the event here. */
    struct kv_handle_state *hs = kv_handle_state(handle, fsp, 0);
    if ((fsp->access_mask & KV_WRITE_TYPE_ACCESS) &&
        (hs != NULL ? hs->modified == 1 : priv->pmodify != NULL && priv->pmodify->is_modified == 1)) {
      DEBUG(10, ("ntimes of %s is reported by the close\n", full));
    } else {
      kv_lib.ntimes_file_postprocess(full, priv);
    }
  } else {
    DEBUG(0, ("(%s:%d) Failed event, full_path=%s\n", __FILE__, __LINE__, full));
  }

out:
  saved_errno = errno;
  free(full);
  TALLOC_FREE(frame);
  errno = saved_errno;
  return rc;
}

struct smb_filename *kalvor_realpath(vfs_handle_struct *handle, TALLOC_CTX *mem_ctx,
                                     const struct smb_filename *smb_fname)
{
  kv_identity_t id;
  struct smb_filename *res;

  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("Could not elevate to root permissions to enforce realpath, "
              "smb_fname->base_name=%s\n", smb_fname->base_name));
  }
  res = SMB_VFS_NEXT_REALPATH(handle, mem_ctx, smb_fname);
  kv_root_leave(&id);
  return res;
}

uint64_t kalvor_disk_free(vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                          uint64_t *bsize, uint64_t *dfree, uint64_t *dsize)
{
  kv_identity_t id;
  uint64_t res;

  if (kv_enter_root(&id) != 0) {
    DEBUG(0, ("%s: Cannot elevate to root privileges, smb_fname->base_name=%s\n", __func__,
              smb_fname->base_name));
  }
  res = SMB_VFS_NEXT_DISK_FREE(handle, smb_fname, bsize, dfree, dsize);
  kv_root_leave(&id);
  return res;
}

/* The root-only pass-throughs: no check, the next layer as root, the result given when root
 * cannot be had otherwise. */
uint32_t kalvor_fs_capabilities(vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res)
{
  kv_identity_t id;
  uint32_t res = 0;

  if (kv_enter_root(&id) == 0) {
    res = SMB_VFS_NEXT_FS_CAPABILITIES(handle, p_ts_res);
    kv_root_leave(&id);
  }
  return res;
}

NTSTATUS kalvor_streaminfo(vfs_handle_struct *handle, struct files_struct *fsp,
                           TALLOC_CTX *mem_ctx, unsigned int *num_streams,
                           struct stream_struct **streams)
{
  kv_identity_t id;
  NTSTATUS st = KV_NT_STATUS_NO_ROOT;

  if (kv_enter_root(&id) == 0) {
    st = SMB_VFS_NEXT_FSTREAMINFO(handle, fsp, mem_ctx, num_streams, streams);
    kv_root_leave(&id);
  }
  return st;
}

/* user.* attributes (DOS attributes, the module's own) read the same for anyone the kernel lets
 * read the object; other name spaces answer root differently (trusted.* is hidden from users),
 * so they are read as root. */
ssize_t kalvor_getxattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
                        void *value, size_t size)
{
  kv_identity_t id;
  ssize_t res = -1;

  if (name != NULL && strncmp(name, "user.", 5) == 0) {
    res = SMB_VFS_NEXT_FGETXATTR(handle, fsp, name, value, size);
    if (res >= 0 || !kv_refused(errno)) {
      return res;
    }
  }
  if (kv_enter_root(&id) == 0) {
    res = SMB_VFS_NEXT_FGETXATTR(handle, fsp, name, value, size);
    kv_root_leave(&id);
  }
  return res;
}

/* The user's list, root's only after a refusal. A user's list leaves out trusted.* names, which
 * root's has; smbd presents only user.* names (its own left out) as extended attributes, and those
 * are in both lists alike, so the client sees the same either way. */
ssize_t kalvor_listxattr(vfs_handle_struct *handle, struct files_struct *fsp, char *list,
                         size_t size)
{
  kv_identity_t id;
  ssize_t res = SMB_VFS_NEXT_FLISTXATTR(handle, fsp, list, size);

  if (res >= 0 || !kv_refused(errno)) {
    return res;
  }
  res = -1;
  if (kv_enter_root(&id) == 0) {
    res = SMB_VFS_NEXT_FLISTXATTR(handle, fsp, list, size);
    kv_root_leave(&id);
  }
  return res;
}

int kalvor_removexattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name)
{
  kv_identity_t id;
  int res = -1;

  if (kv_enter_root(&id) == 0) {
    res = SMB_VFS_NEXT_FREMOVEXATTR(handle, fsp, name);
    kv_root_leave(&id);
  }
  return res;
}

int kalvor_setxattr(vfs_handle_struct *handle, struct files_struct *fsp, const char *name,
                    const void *value, size_t size, int flags)
{
  kv_identity_t id;
  int res = -1;

  if (kv_enter_root(&id) == 0) {
    res = SMB_VFS_NEXT_FSETXATTR(handle, fsp, name, value, size, flags);
    kv_root_leave(&id);
  }
  return res;
}

NTSTATUS kalvor_readdir_attr(vfs_handle_struct *handle, struct files_struct *fsp,
                             TALLOC_CTX *mem_ctx, struct readdir_attr_data **attr_data)
{
  kv_identity_t id;
  NTSTATUS st = SMB_VFS_NEXT_FREADDIR_ATTR(handle, fsp, mem_ctx, attr_data);

  /* Most file systems answer "not supported" without a call into the kernel: root is asked
   * only when the user was refused. */
  if (!NT_STATUS_EQUAL(st, NT_STATUS_ACCESS_DENIED)) {
    return st;
  }
  st = KV_NT_STATUS_NO_ROOT;
  if (kv_enter_root(&id) == 0) {
    st = SMB_VFS_NEXT_FREADDIR_ATTR(handle, fsp, mem_ctx, attr_data);
    kv_root_leave(&id);
  }
  return st;
}

/* Reports success without calling the next module, so the mode on disk stays as it is. An error
   here would make client operations that also set a mode fail. */
int kalvor_fchmod(vfs_handle_struct *handle, files_struct *fsp, mode_t mode)
{
  (void)handle;
  DEBUG(10, ("Silently failing permissions to set perms %o for %s\n", (unsigned)mode,
             fsp_str_dbg(fsp)));
  return 0;
}

int kalvor_acl_set_fd(vfs_handle_struct *handle, files_struct *fsp, SMB_ACL_TYPE_T type,
                      SMB_ACL_T theacl)
{
  (void)handle;
  (void)type;
  (void)theacl;
  DEBUG(10, ("silently failing permissions to set perms %s\n", fsp_str_dbg(fsp)));
  return 0;
}

/* NT_STATUS_OK tells the client that its descriptor was accepted, yet a later read still shows the
   fixed one from kalvor_fget_nt_acl. */
NTSTATUS kalvor_fset_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
                            uint32_t security_info_sent, const struct security_descriptor *psd)
{
  (void)handle;
  (void)security_info_sent;
  (void)psd;
  DEBUG(10, ("silently failing permissions to set perms %s\n", fsp_str_dbg(fsp)));
  return NT_STATUS_OK;
}

/* Builds the fixed descriptor on mem_ctx from the parts named in security_info; owner, group and
   DACL are each left out when not asked for. */
static NTSTATUS kalvor_create_standard_secdesc(TALLOC_CTX *mem_ctx, uint32_t security_info,
                                               struct security_descriptor **ppdesc)
{
  struct security_ace aces[3];
  struct security_acl *dacl = NULL;
  struct security_descriptor *sd;
  /* Not the final value: kalvor_doctor_acl replaces it before the client sees the descriptor. */
  const uint32_t mask = 0x1201BF | GENERIC_ALL_ACCESS;
  size_t size = 0;

  *ppdesc = NULL;
  if (security_info & SECINFO_DACL) {
    /* The last argument, 0, sets no inheritance flags, so these entries apply to the object alone
       and are not passed on to children. */
    init_sec_ace(&aces[0], &global_sid_Creator_Owner, SEC_ACE_TYPE_ACCESS_ALLOWED, mask, 0);
    init_sec_ace(&aces[1], &global_sid_Creator_Group, SEC_ACE_TYPE_ACCESS_ALLOWED, mask, 0);
    init_sec_ace(&aces[2], &global_sid_World, SEC_ACE_TYPE_ACCESS_ALLOWED, mask, 0);
    dacl = make_sec_acl(mem_ctx, NT4_ACL_REVISION, 3, aces);
    if (dacl == NULL) {
      DEBUG(0, ("Cannot create standard kalvor acl\n"));
      return NT_STATUS_OK;
    }
  }
  /* The protected flag keeps entries of a parent directory from being inherited into this DACL.
     The NULL before dacl means that there is no audit list. */
  sd = make_sec_desc(mem_ctx, SECURITY_DESCRIPTOR_REVISION_1,
                     SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PROTECTED,
                     (security_info & SECINFO_OWNER) ? &global_sid_Creator_Owner : NULL,
                     (security_info & SECINFO_GROUP) ? &global_sid_Creator_Group : NULL, NULL,
                     dacl, &size);
  if (sd == NULL) {
    DEBUG(0, ("Cannot create standard security descriptor\n"));
    return NT_STATUS_OK;
  }
  if (sd->dacl != NULL) {
    dacl_sort_into_canonical_order(sd->dacl->aces, sd->dacl->num_aces);
  }
  *ppdesc = sd;
  return NT_STATUS_OK;
}

/* Rewrites the allow entries in place and leaves other types alone, so a deny entry would never be
   widened. */
static void kalvor_doctor_acl(struct security_descriptor *sd)
{
  uint32_t i;

  /* Covers both a descriptor that was not built and a request that did not ask for the DACL. */
  if (sd == NULL || sd->dacl == NULL) {
    return;
  }
  for (i = 0; i < sd->dacl->num_aces; i++) {
    struct security_ace *ace = &sd->dacl->aces[i];
    if (ace->type == SEC_ACE_TYPE_ACCESS_ALLOWED) {
      DEBUG(10, ("Setting ACE perms old %0x new %0x\n", ace->access_mask, 0x1F01FFu));
      /* Compared with 0x1201BF this adds 0xD0040, which includes both delete bits of
         KV_DELETE_ACCESS (0x10040), and it drops the generic bit. */
      ace->access_mask = 0x1F01FF;
    }
  }
}

NTSTATUS kalvor_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp, uint32_t security_info,
                            TALLOC_CTX *mem_ctx, struct security_descriptor **ppdesc)
{
  NTSTATUS st;

  (void)fsp;
  (void)handle;
  /* Built in memory: no identity is needed. */
  st = kalvor_create_standard_secdesc(mem_ctx, security_info, ppdesc);
  kalvor_doctor_acl(*ppdesc);
  return st;
}
