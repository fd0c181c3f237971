/* Directory handles: the module hands Samba its own record around the next layer's handle so
 * that the listing can hide what the user may not see. */
#include "includes.h"
#include "smbd/smbd.h"
#include "kv_module.h"

#define LST_OPEN_MAGIC 912154L /* 0xDEB1A */
#define LST_PATH_MAX 5120

typedef struct kv_lst_open_s {
  DIR *dptr;
  long magic;
  char dpath[LST_PATH_MAX];
  uint32_t read;
  uint32_t skip_dot;
  uint32_t fcount;
  uint32_t dcount;
  uint32_t no_access;
  uint32_t total_ret;
} kv_lst_open_t;

_Static_assert(sizeof(kv_lst_open_t) == 5160, "LST-OPEN record is 5160 bytes");

static unsigned int RD_CNT;

static DIR *kv_wrap(DIR *inner, const char *base)
{
  kv_lst_open_t *od = calloc(1, sizeof(*od));
  if (od == NULL) {
    DEBUG(0, ("LST-OPEN Failed to allocate memory\n"));
    errno = ENOMEM;
    return NULL;
  }
  od->dptr = inner;
  od->magic = LST_OPEN_MAGIC;
  snprintf(od->dpath, sizeof(od->dpath), "%s", base);
  return (DIR *)od;
}

DIR *kalvor_fdopendir(vfs_handle_struct *handle, files_struct *fsp, const char *mask,
                      uint32_t attributes)
{
  TALLOC_CTX *frame = talloc_stackframe();
  kv_connection_private_data_t *priv = kv_priv(handle, __func__);
  kv_identity_t id;
  const char *abs, *base;
  DIR *inner = NULL, *od = NULL;
  int is_nav = 0, saved_errno;

  if (priv == NULL) {
    goto out;
  }
  /* The directory's path below the share root, from its own descriptor. */
  abs = kv_abs_of_fsp(frame, fsp);
  base = kv_share_relative(frame, handle, abs);

  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    if (kv_enter_root(&id) != 0) {
      DEBUG(0, ("%s failed to allocate perm_ctx\n", __func__));
      goto out;
    }
    inner = SMB_VFS_NEXT_FDOPENDIR(handle, fsp, mask, attributes);
    kv_root_leave(&id);
    if (inner != NULL) {
      od = kv_wrap(inner, base ? base : "");
      if (od == NULL) {
        SMB_VFS_NEXT_CLOSEDIR(handle, inner);
        errno = ENOMEM;
      }
    }
    goto out;
  }

  if (base == NULL) {
    DEBUG(0, ("kalvor:%s fsp->fsp_name->base_name is NULL cannot continue\n", __func__));
    errno = ENOENT;
    goto out;
  }
  /* The check alone: the listing handle is made from the descriptor smbd opened (as root, in the
   * open handler), which asks the kernel for no right, so it needs no switch. */
  if (kv_lib.fdopendir_preprocess(handle->conn->connectpath, base,
                                  (int)(fsp->access_mask & KV_DELETE_ACCESS), priv, &is_nav,
                                  NULL) != 0) {
    DEBUG(0, ("kalvor:%s failed to perform preprocessing actions, preprocess_res = %d\n",
              __func__, -1));
    goto out;
  }
  inner = SMB_VFS_NEXT_FDOPENDIR(handle, fsp, mask, attributes);
  if (inner == NULL) {
    SAFE_FREE(priv->curr_open_dir);
    priv->dirptr = NULL;
    if (priv->pmodify != NULL) {
      TALLOC_FREE(priv->pmodify->path);
      TALLOC_FREE(priv->pmodify);
    }
    DEBUG(0, ("LST-OPEN Failed to open [%s]\n", base));
    errno = EPERM;
    goto out;
  }
  od = kv_wrap(inner, base);
  if (od == NULL) {
    SMB_VFS_NEXT_CLOSEDIR(handle, inner);
    errno = ENOMEM;
    goto out;
  }
  kv_listing_add(od, dirfd(inner), fsp, abs);
  if (kv_modify_record(priv) == NULL) {
    DEBUG(0, ("%s: cannot allocate for modify struct so event optimization may not work, "
              "base=%s\n", __func__, base));
  } else {
    TALLOC_FREE(priv->pmodify->path);
    priv->pmodify->path = talloc_strdup(priv->pmodify, base);
    priv->pmodify->is_nav_cache = is_nav;
  }

out:
  saved_errno = errno;
  TALLOC_FREE(frame);
  errno = saved_errno;
  return od;
}

/* Regular file by the directory entry; file systems that do not fill d_type get an lstat of
 * the entry, as root like every access to the tree. */
static int kv_entry_is_file(kv_lst_open_t *od, struct dirent *de)
{
  kv_identity_t id;
  struct stat st;
  int rc;

  if (de->d_type != DT_UNKNOWN) {
    return de->d_type == DT_REG;
  }
  if (kv_enter_root(&id) != 0) {
    return 0;
  }
  rc = fstatat(dirfd(od->dptr), de->d_name, &st, AT_SYMLINK_NOFOLLOW);
  kv_root_leave(&id);
  return rc == 0 && S_ISREG(st.st_mode);
}

/* The listing reads the stream of the folder handle Samba passes: the entry's status read below
 * as root then names the same object as the read inside the next layer did. */
static bool kv_same_stream(const struct files_struct *dirfsp, kv_lst_open_t *od)
{
  return dirfsp != NULL && dirfsp->fsp_name != NULL && dirfsp->fh != NULL &&
         fsp_get_pathref_fd(dirfsp) == dirfd(od->dptr);
}

/* The next entry with its status as root would read it. Reading the open stream needs no
 * identity; the entry's status is read as the user, and when the user could not read it (a
 * folder the user may not search) once more as root, with the next layer's own rule: a symbolic
 * link's status is left for the caller unless the path is a POSIX one. */
static struct dirent *kv_readdir_stat(vfs_handle_struct *handle, struct files_struct *dirfsp,
                                      kv_lst_open_t *od, SMB_STRUCT_STAT *sbuf)
{
  kv_identity_t id;
  struct dirent *de = SMB_VFS_NEXT_READDIR(handle, dirfsp, od->dptr, sbuf);
  struct smb_filename at;

  if (de == NULL || VALID_STAT(*sbuf)) {
    return de;
  }
  at = (struct smb_filename){.base_name = de->d_name, .flags = dirfsp->fsp_name->flags};
  if (kv_enter_root(&id) != 0) {
    return de;
  }
  if (SMB_VFS_NEXT_FSTATAT(handle, dirfsp, &at, sbuf, AT_SYMLINK_NOFOLLOW) != 0 ||
      (S_ISLNK(sbuf->st_ex_mode) && !(dirfsp->fsp_name->flags & SMB_FILENAME_POSIX_PATH))) {
    SET_STAT_INVALID(*sbuf);
  }
  kv_root_leave(&id);
  return de;
}

/* Runs for every entry of every listing: it allocates nothing, so it needs no stack frame; its
 * one way out is the end of the loop. */
struct dirent *kalvor_readdir(vfs_handle_struct *handle, struct files_struct *dirfsp, DIR *dirp,
                              SMB_STRUCT_STAT *sbuf)
{
  kv_lst_open_t *od = (kv_lst_open_t *)dirp;
  kv_connection_private_data_t *priv = NULL;
  kv_identity_t id;
  struct dirent *de = NULL;
  char pathbuf[8192];
  int want_stat, nav_only;

  if (od == NULL || handle == NULL) {
    goto out;
  }
  priv = kv_priv(handle, __func__);
  if (priv == NULL) {
    goto out;
  }
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    kv_enter_root(&id);
    de = SMB_VFS_NEXT_READDIR(handle, dirfsp, od->dptr, NULL);
    kv_root_leave(&id);
    goto out;
  }
  /* Without a status buffer smbd only scans names (a case-insensitive lookup reads the whole
   * folder for every new name): the entry's type then comes from the directory entry, and
   * reading an open directory stream needs no identity switch. Stat'ing each entry as root
   * here made every create in a folder of n entries cost n stat calls and 2n switches. */
  want_stat = sbuf != NULL;
  if (od->dpath[0] == '\0') {
    DEBUG(0, ("LST-READ-ERR could not validate perms od = [%p]\n", (void *)od));
    goto out;
  }
  nav_only = priv->pmodify != NULL && priv->pmodify->is_nav_cache == 1;

  for (;;) {
    int verdict = KVPERMS_NO_PERM;

    if (want_stat && !kv_same_stream(dirfsp, od)) {
      if (kv_enter_root(&id) != 0) {
        DEBUG(0, ("cannot switch to root context, base=%s\n", od->dpath));
        de = NULL;
        break;
      }
      de = SMB_VFS_NEXT_READDIR(handle, dirfsp, od->dptr, sbuf);
      kv_root_leave(&id);
    } else if (want_stat) {
      de = kv_readdir_stat(handle, dirfsp, od, sbuf);
    } else {
      de = SMB_VFS_NEXT_READDIR(handle, dirfsp, od->dptr, NULL);
    }
    if (de == NULL) {
      break;
    }
    od->read++;
    if (strcmp(od->dpath, ".") == 0 && de->d_name[0] == '.') {
      DEBUG(10, ("Skipping object starting with . (%s) \t\t\t\t  for base %s\n", de->d_name,
                 od->dpath));
      od->skip_dot++;
      continue;
    }
    /* An invalid buffer keeps the previous entry's mode: only a valid one tells the type. */
    if (want_stat && VALID_STAT(*sbuf) ? S_ISREG(sbuf->st_ex_mode) : kv_entry_is_file(od, de)) {
      if (nav_only) {
        DEBUG(3, ("NAV only dir\n"));
        continue;
      }
      DEBUG(10, ("Skipping permission check for a file\n"));
      od->fcount++;
      od->total_ret++;
      break;
    }
    kv_lib.readir_postprocess(&verdict, de->d_name, od->dpath, pathbuf, sizeof(pathbuf),
                              handle->conn->connectpath, priv);
    RD_CNT++;
    if (verdict == KVPERMS_HAS_PERMS) {
      od->dcount++;
      od->total_ret++;
      break;
    }
    od->no_access++;
  }

out:
  return de;
}

void kalvor_seekdir(vfs_handle_struct *handle, DIR *dirp, long offset)
{
  kv_lst_open_t *od = (kv_lst_open_t *)dirp;
  DEBUG(1, ("LST-SEEKDIR [%p]: offset=[%u]\n", (void *)od, (unsigned)offset));
  SMB_VFS_NEXT_SEEKDIR(handle, od->dptr, offset);
}

long kalvor_telldir(vfs_handle_struct *handle, DIR *dirp)
{
  kv_lst_open_t *od = (kv_lst_open_t *)dirp;
  long off = SMB_VFS_NEXT_TELLDIR(handle, od->dptr);
  DEBUG(1, ("LST-TELLDIR [%p]: off=[%u]\n", (void *)od, (unsigned)off));
  return off;
}

void kalvor_rewinddir(vfs_handle_struct *handle, DIR *dirp)
{
  kv_lst_open_t *od = (kv_lst_open_t *)dirp;
  SMB_VFS_NEXT_REWINDDIR(handle, od->dptr);
}

int kalvor_closedir(vfs_handle_struct *handle, DIR *dirp)
{
  kv_lst_open_t *od = (kv_lst_open_t *)dirp;
  int rc;

  if (handle == NULL || od == NULL) {
    return 0;
  }
  kv_listing_remove(od);
  rc = SMB_VFS_NEXT_CLOSEDIR(handle, od->dptr);
  if (rc == 0) {
    DEBUG(1, ("LST-CLOSE od:[%p], od->dptr:[%p], od->magic:[%lx],  od->dpath:[%s]\n",
              (void *)od, (void *)od->dptr, od->magic, od->dpath));
    DEBUG(1, ("LST-CLOSE-VFY read = [%d]\n no_access = [%d]  skip_dot = [%d] \n fcount = [%d] "
              "dcount = [%d]  total_ret = [%d]\n", od->read, od->no_access, od->skip_dot,
              od->fcount, od->dcount, od->total_ret));
  } else {
    DEBUG(0, ("LST-CLOSE-WARN closedir failed for [%p][%s] \n", (void *)od, od->dpath));
  }
  /* closedir releases the inner handle even when it fails: the record has nothing left to
   * close and Samba never passes it again. */
  free(od);
  return rc;
}
