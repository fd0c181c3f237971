/* Helpers every handler uses: the return from a library switch, the connection record, session
 * facts. */
#include "includes.h"
#include "smbd/smbd.h"
#include "auth.h"
#include "source3/lib/substitute.h"
#include "smbd/fd_handle.h"
#include "kv_module.h"

#define KV_PATH_BUF 5120

/* Takes the address of the context so that it can clear it: a second call, or a call where no
   switch took place, does nothing. errno is kept because callers run this between a file operation
   and reporting that operation's error. */
void kv_restore(kv_perm_ctx_t **ctx)
{
  if (*ctx != NULL) {
    int saved = errno;
    kv_lib.kalvor_vfs_unbecome_root(*ctx);
    *ctx = NULL;
    errno = saved;
  }
}

/* Logs a missing record under the caller's name and returns NULL. The handlers that use it then
   leave with their initial failure value. */
kv_connection_private_data_t *kv_priv(vfs_handle_struct *handle, const char *caller)
{
  kv_connection_private_data_t *priv = handle ? (kv_connection_private_data_t *)handle->data : NULL;
  if (priv == NULL) {
    DEBUG(0, ("%s() failed to get vfs_handle->data!\n", caller));
  }
  return priv;
}

/* Ordinary accounts get KV_GATE_ENFORCE. For a special account with allow_computeracct 1,
   changes=true gives KV_GATE_READ_ONLY and changes=false gives KV_GATE_PASS; with 2 both give
   KV_GATE_PASS. A caller passing false therefore never sees KV_GATE_READ_ONLY. */
enum kv_gate kv_computer_gate(vfs_handle_struct *handle, const kv_connection_private_data_t *priv,
                              bool changes)
{
  if (!check_if_special_user(handle)) {
    return KV_GATE_ENFORCE;
  }
  if (changes && priv != NULL && priv->config.allow_computeracct == 1) {
    return KV_GATE_READ_ONLY;
  }
  return KV_GATE_PASS;
}

/* Missing session details return 0, which kv_computer_gate() turns into KV_GATE_ENFORCE: an
   account that cannot be identified gets the full checks. */
int check_if_special_user(vfs_handle_struct *handle)
{
  const struct auth_session_info *si;

  if (handle == NULL) {
    DEBUG(0, ("%s: handle is NULL cannot proceed\n", __func__));
    return 0;
  }
  si = handle->conn ? handle->conn->session_info : NULL;
  if (si == NULL || si->info == NULL || si->info->account_name == NULL) {
    DEBUG(0, ("%s: cannot check special user as some of the info is set to NULL\n", __func__));
    return 0;
  }
  return kv_lib._check_if_special_user(si->info->account_name);
}

int kv_audit_enabled(vfs_handle_struct *handle)
{
  return lp_parm_bool(SNUM(handle->conn), "kalvor", "enable audit", false) ? 1 : 0;
}

/* The client's host name as smbd resolved it (its address when hostname lookups are off). */
const char *kv_remote_host(void)
{
  return talloc_sub_basic(talloc_tos(), "", "", "%M");
}

/* Created zeroed on first use and owned by the connection record. All handles of the connection
   share it, so a later open overwrites what an earlier one stored. Callers must cope with NULL. */
modify_file_evt_s_t *kv_modify_record(kv_connection_private_data_t *priv)
{
  if (priv->pmodify == NULL) {
    priv->pmodify = talloc_zero(priv, modify_file_evt_s_t);
  }
  return priv->pmodify;
}

char *kv_getwd(TALLOC_CTX *mem_ctx, int fd)
{
  char buf[KV_PATH_BUF];
  char link[64];
  char *res;
  ssize_t n;

  memset(buf, 0, sizeof(buf));
  if (fd == AT_FDCWD) {
    if (getcwd(buf, sizeof(buf) - 1) == NULL) {
      DEBUG(0, ("getcwd() failed %d fd AT_FDCWD\n", errno));
      return NULL;
    }
    DEBUG(1, ("cwd=[%s] for fd AT_FDCWD\n", buf));
  } else {
    /* /proc/self is this process's own folder: the pid is only needed for the log line. */
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    n = readlink(link, buf, sizeof(buf) - 1);
    if (n < 0) {
      int err = errno;
      snprintf(link, sizeof(link), "/proc/%d/fd/%d", (int)getpid(), fd);
      DEBUG(0, ("readlink failed for [%s] with %d\n", link, err));
      return NULL;
    }
    if (n == (ssize_t)sizeof(buf) - 1) {
      /* Possibly truncated: only a path that exists is trusted. */
      struct stat st;
      if (stat(buf, &st) != 0) {
        DEBUG(0, ("Stat failed for [%s] \n", buf));
        return NULL;
      }
    }
  }
  res = talloc_strdup(mem_ctx, buf);
  if (res == NULL) {
    DEBUG(0, ("malloc failed for [%s]\n", buf));
    errno = ENOMEM;
  }
  return res;
}

/* Folders being listed, by the descriptor of their stream. Every listed entry is looked up with
 * a path-only open relative to the folder, which needed the folder's path read back from /proc
 * each time; while the stream is open its descriptor cannot name another object, so the path read
 * when the listing began stands for all its entries, as it already does for the listing's own
 * decisions (the record's dpath). A folder of another identity (device, inode) is not taken for
 * it. */
struct kv_listing {
  const void *owner;
  int fd;
  dev_t dev;
  ino_t ino;
  char *abs;
};
static struct kv_listing kv_listings[16];

void kv_listing_add(const void *owner, int fd, const struct files_struct *fsp, const char *abs)
{
  size_t i;

  if (fd < 0 || abs == NULL || fsp->fsp_name == NULL || !VALID_STAT(fsp->fsp_name->st)) {
    return;
  }
  for (i = 0; i < ARRAY_SIZE(kv_listings); i++) {
    if (kv_listings[i].owner == NULL) {
      char *copy = strdup(abs);
      if (copy == NULL) {
        return;
      }
      kv_listings[i] = (struct kv_listing){.owner = owner, .fd = fd,
                                           .dev = fsp->fsp_name->st.st_ex_dev,
                                           .ino = fsp->fsp_name->st.st_ex_ino, .abs = copy};
      return;
    }
  }
  /* More listings open at once than kept: the others read their path back as before. */
}

void kv_listing_remove(const void *owner)
{
  size_t i;

  for (i = 0; i < ARRAY_SIZE(kv_listings); i++) {
    if (kv_listings[i].owner == owner) {
      free(kv_listings[i].abs);
      kv_listings[i] = (struct kv_listing){.owner = NULL, .fd = -1};
    }
  }
}

static const char *kv_listing_path(const struct files_struct *dirfsp)
{
  size_t i;
  int fd;

  if (dirfsp == NULL || dirfsp->fh == NULL || dirfsp->fsp_name == NULL ||
      !VALID_STAT(dirfsp->fsp_name->st)) {
    return NULL;
  }
  fd = fsp_get_pathref_fd(dirfsp);
  for (i = 0; fd >= 0 && i < ARRAY_SIZE(kv_listings); i++) {
    const struct kv_listing *l = &kv_listings[i];
    if (l->owner != NULL && l->fd == fd && l->dev == dirfsp->fsp_name->st.st_ex_dev &&
        l->ino == dirfsp->fsp_name->st.st_ex_ino) {
      return l->abs;
    }
  }
  return NULL;
}

char *kv_abs_at(TALLOC_CTX *mem_ctx, const struct files_struct *dirfsp, const char *name)
{
  static const char proc_fd[] = "/proc/self/fd/";
  const char *listed;
  char *dir, *res;

  if (name == NULL) {
    return NULL;
  }
  if (strncmp(name, proc_fd, sizeof(proc_fd) - 1) == 0) {
    /* A reopen names the object by its lookup descriptor: the link holds its path. */
    char buf[KV_PATH_BUF];
    ssize_t n = readlink(name, buf, sizeof(buf) - 1);
    if (n < 0) {
      DEBUG(0, ("readlink failed for [%s] with %d\n", name, errno));
      return NULL;
    }
    res = talloc_strndup(mem_ctx, buf, n);
    goto done;
  }
  if (name[0] == '/') {
    res = talloc_strdup(mem_ctx, name);
    goto done;
  }
  listed = kv_listing_path(dirfsp);
  dir = listed != NULL ? talloc_strdup(mem_ctx, listed)
                       : kv_getwd(mem_ctx, dirfsp != NULL ? fsp_get_pathref_fd(dirfsp) : AT_FDCWD);
  if (dir == NULL) {
    DEBUG(0, ("Could not get current working directory for fd (%d)\n",
              dirfsp != NULL ? fsp_get_pathref_fd(dirfsp) : AT_FDCWD));
    errno = ENOENT;
    return NULL;
  }
  if (name[0] == '\0' || strcmp(name, ".") == 0) {
    return dir;
  }
  res = talloc_asprintf(mem_ctx, "%s/%s", dir, name);
  TALLOC_FREE(dir);

done:
  if (res == NULL) {
    errno = ENOMEM;
  }
  return res;
}

/* The descriptor is preferred because its /proc link follows a rename, while the stored name may
   be out of date. Without a descriptor the name is resolved against the working directory. */
char *kv_abs_of_fsp(TALLOC_CTX *mem_ctx, const struct files_struct *fsp)
{
  int fd = fsp->fh != NULL ? fsp_get_pathref_fd(fsp) : -1;

  if (fd >= 0) {
    return kv_getwd(mem_ctx, fd);
  }
  return kv_abs_at(mem_ctx, NULL, fsp->fsp_name != NULL ? fsp->fsp_name->base_name : NULL);
}

/* With root /srv/data, /srv/data/a gives "a", /srv/data gives ".", and /srv/database gives NULL
   because the character after the prefix is not a slash. NULL can also mean that the copy could
   not be allocated. */
char *kv_share_relative(TALLOC_CTX *mem_ctx, vfs_handle_struct *handle, const char *abs)
{
  const char *root = handle->conn->connectpath;
  size_t rlen = strlen(root);
  const char *rel;

  if (abs == NULL || strncmp(abs, root, rlen) != 0 || (abs[rlen] != '\0' && abs[rlen] != '/')) {
    return NULL;
  }
  rel = abs + rlen;
  while (*rel == '/') {
    rel++;
  }
  return talloc_strdup(mem_ctx, *rel == '\0' ? "." : rel);
}

/* With add set to 0 this only looks the state up. Callers must handle NULL in both cases, as
   adding can fail too. */
struct kv_handle_state *kv_handle_state(vfs_handle_struct *handle, files_struct *fsp, int add)
{
  struct kv_handle_state *st = VFS_FETCH_FSP_EXTENSION(handle, fsp);
  if (st == NULL && add) {
    st = VFS_ADD_FSP_EXTENSION(handle, fsp, struct kv_handle_state, NULL);
  }
  return st;
}

/* Looks through the open files of this smbd connection by device and inode, so the name does not
   matter. Handles that have no state yet are skipped rather than given one. */
void kv_mark_open_handles(vfs_handle_struct *handle, dev_t dev, ino_t ino)
{
  struct file_id id = {.devid = dev, .inode = ino, .extid = 0};
  files_struct *fsp;

  for (fsp = file_find_di_first(handle->conn->sconn, id, false); fsp != NULL;
       fsp = file_find_di_next(fsp, false)) {
    struct kv_handle_state *st = kv_handle_state(handle, fsp, 0);
    if (st != NULL) {
      st->modified = 1;
    }
  }
}
