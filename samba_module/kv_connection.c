/* Connect and disconnect: the connection record, computer accounts and the reserved user. */
#include "includes.h"
#include "smbd/smbd.h"
#include "auth.h"
#include <pwd.h>
#include "kv_module.h"

/* Shared by all connections of the process. The code here only lowers it; connect_preprocess()
   receives its address to count a user in. */
int g_number_of_connected_users = 0;

/* A talloc destructor must return 0 for the free to go ahead; -1 would keep the record alive. */
static int kv_free_private_data(kv_connection_private_data_t *priv)
{
  /* The user name and the modification record are talloc children and go with it. */
  (void)priv;
  return 0;
}

/* Compares whole strings with regard to case, so a group entry in the "admin users" list is taken
   as literal text and does not match the group's members. */
static int set_reserved_user(vfs_handle_struct *handle, const char *name)
{
  const char **admins = lp_admin_users(SNUM(handle->conn));
  int i;

  for (i = 0; admins != NULL && admins[i] != NULL; i++) {
    if (strcmp(admins[i], name) == 0) {
      DEBUG(3, ("%s is reserved_user\n", name));
      return 1;
    }
  }
  DEBUG(3, ("%s is **NOT** reserved_user\n", name));
  return 0;
}

static const char *kv_unix_user_name(vfs_handle_struct *handle)
{
  const struct auth_session_info *si = handle->conn->session_info;
  if (si == NULL || si->unix_info == NULL) {
    return NULL;
  }
  return si->unix_info->unix_name;
}

/* Returns 0 or an errno value, never -1; kalvor_connect() puts the value into errno itself. */
static int kv_init_private_data(vfs_handle_struct *handle, kv_connection_private_data_t *priv)
{
  const char *name = kv_unix_user_name(handle);
  struct passwd pw, *res = NULL;
  char buf[4096];
  time_t now = time(NULL);
  int rc;

  /* getpwnam_r() reports an unknown user as rc 0 with a null res, so both are tested. That case
     has no error code of its own and becomes EACCES; a session without a unix name becomes ENOENT. */
  rc = name ? getpwnam_r(name, &pw, buf, sizeof(buf), &res) : ENOENT;
  if (rc != 0 || res == NULL) {
    DEBUG(0, ("getpwnam_r failed returned [%d] incorrect uid %d:%d\n", rc, (int)geteuid(),
              (int)getegid()));
    return rc != 0 ? rc : EACCES;
  }
  priv->user_name_as_passed_in = talloc_strdup(priv, name);
  if (priv->user_name_as_passed_in == NULL) {
    DEBUG(0, ("kalvor_connect: Memory allocation failed for user=(%s)\n", name));
    return ENOMEM;
  }
  priv->refresh_creds.euid = pw.pw_uid;
  priv->vfs_table_cache.flush_tlb = KV_TLB_FLUSH_NORMAL;
  priv->vfs_table_cache.vfs_tlb_end = 0;
  priv->pmodify = NULL;
  priv->config.allow_computeracct =
      lp_parm_int(SNUM(handle->conn), "kalvor", "allow_computeracct", 0);
  DEBUG(5, ("allow_computeracct is now set to %d\n", priv->config.allow_computeracct));
  priv->refresh_creds.permmap_refresh = now;
  priv->refresh_creds.groupmap_refresh = now;
  priv->reserved_user = set_reserved_user(handle, name);
  if (priv->reserved_user) {
    kv_lib.set_reserved_user_uid(pw.pw_uid);
  }
  return 0;
}

int kalvor_connect(vfs_handle_struct *handle, const char *service, const char *user)
{
  kv_connection_private_data_t *priv;
  int rc = -1, err;

  priv = talloc_zero(handle->conn, kv_connection_private_data_t);
  if (priv == NULL) {
    /* Nothing below was connected yet: just fail. */
    DEBUG(0, ("Failed to allocate private data\n"));
    errno = ENOMEM;
    goto out;
  }
  talloc_set_destructor(priv, kv_free_private_data);
  err = kv_init_private_data(handle, priv);
  if (err != 0) {
    DEBUG(0, ("Private data init failed for user %s, err[%d]", user, err));
    /* handle->data does not point at the record yet, so it can be freed here. After the assignment
       below, failures leave it to be freed with the connection that owns it. */
    TALLOC_FREE(priv);
    errno = err;
    goto out;
  }
  if (handle->data != NULL && handle->free_data != NULL) {
    handle->free_data(&handle->data);
  }
  handle->data = priv;
  handle->free_data = NULL; /* the record is a talloc child of the connection */

  /* Passing false makes every special account arrive here as KV_GATE_PASS, even with setting 1.
     Settings 1 and 2 are admitted; anything else, including the default 0, is refused. Admitted
     accounts skip connect_preprocess() and are not counted. */
  if (kv_computer_gate(handle, priv, false) == KV_GATE_PASS) {
    if (priv->config.allow_computeracct != 1 && priv->config.allow_computeracct != 2) {
      DEBUG(0, ("user=%s is a computer acct. Configuration does not allow computer acct.", user));
      errno = EACCES;
      goto out;
    }
    rc = SMB_VFS_NEXT_CONNECT(handle, service, user);
    goto out;
  }

  /* The library decides before the next layer connects, so a refusal here leaves nothing below to
     undo. */
  if (kv_lib.connect_preprocess(priv->user_name_as_passed_in, priv, kv_audit_enabled(handle),
                                &g_number_of_connected_users) != 0) {
    DEBUG(0, ("kalvor_connect: failed to perform preprocessing actions\n"));
    errno = EACCES;
    goto out;
  }
  rc = SMB_VFS_NEXT_CONNECT(handle, service, user);
  if (rc < 0) {
    DEBUG(0, ("Error [%d] connecting as (%s), uid:(%d) to share (%s)\n", errno, user,
              (int)priv->refresh_creds.euid, service));
    /* smbd will not disconnect what did not connect: take back what connect_preprocess set up. */
    g_number_of_connected_users--;
    kv_lib.disconnect_preprocess(priv, kv_audit_enabled(handle));
    /* Set last, so the library's cleanup cannot change it. The caller sees ECONNREFUSED whatever
       the cause; the underlying errno is only in the log line above. */
    errno = ECONNREFUSED;
  } else {
    DEBUG(0, ("Connected as (%s), uid:(%d) pid:(%d) to share (%s)\n", user,
              (int)priv->refresh_creds.euid, (int)getpid(), service));
  }

out:
  return rc;
}

/* Mirrors kalvor_connect(): special accounts were never counted or prepared, so they go straight
   to the next layer, which is disconnected in every case. */
void kalvor_disconnect(vfs_handle_struct *handle)
{
  kv_connection_private_data_t *priv = (kv_connection_private_data_t *)handle->data;

  if (kv_computer_gate(handle, priv, false) == KV_GATE_ENFORCE && priv != NULL) {
    if (priv->user_name_as_passed_in != NULL) {
      g_number_of_connected_users--;
      DEBUG(0, ("kalvor_disconnect: pid=%d (user=%s) current number of connected users=%d\n",
                (int)getpid(), priv->user_name_as_passed_in, g_number_of_connected_users));
    }
    /* The library still logs the user name while it flushes: free it afterwards. */
    kv_lib.disconnect_preprocess(priv, kv_audit_enabled(handle));
    /* Also sets the field to NULL, so a second pass over the same record would not lower the count
       again. */
    TALLOC_FREE(priv->user_name_as_passed_in);
  }
  SMB_VFS_NEXT_DISCONNECT(handle);
}
