// Helpers of the preprocess and postprocess functions.
#include <cerrno>
#include <cstring>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "processing_functions_internal.hpp"

namespace kv::proc {

// Gives the preprocess and postprocess functions their group tests, permission verdicts and
// reports. A verdict comes from vfs_enforce_perms with the connection's group map, unless the
// reserved user is asking. Reports borrow the caller's strings, take the user from
// priv->refresh_creds.euid, and are skipped when the connection or the path is NULL.
bool starts_with(const char *s, const char *prefix) {
  return s && prefix && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool is_admin(const process_trustees_t *pts) {
  // A kalvor_admins_gid of 0 makes nobody an administrator, even a user who holds group 0.
  if (!pts || kalvor_admins_gid == 0 || !pts->gids) return false;
  for (int i = 0; i < pts->num_sup_gids; ++i)
    if (static_cast<uint32_t>(pts->gids[i]) == kalvor_admins_gid) return true;
  return false;
}

e_vfs_enforce_perms_t verdict(const char *connectpath, const char *full_path, e_fsop_type_t op,
                              kv_connection_private_data_t *priv, int *is_nav, int kind) {
  int local_nav = 0;
  int *nav = is_nav ? is_nav : &local_nav;
  if (is_reserved(priv)) {
    *nav = 0;
    return KVPERMS_HAS_PERMS;
  }
  return vfs_enforce_perms(connectpath, full_path, op, &priv->groupmap, kind, nav);
}

int kind_of(int err, const struct stat &st) {
  if (err == 0) return S_ISDIR(st.st_mode) ? FSTYPE_FOLDER : FSTYPE_FILE;
  if (err == ENOENT || err == ESRCH || err == ENOTDIR) return FSTYPE_DOES_NOT_EXIST;
  return 0;
}

void emit_event(const kv_connection_private_data_t *priv, const char *path, const char *rename_path,
                VFSEvent__OpType optype, VFSEvent__FsElemType type) {
  if (!priv || !path) return;
  VFSEvent ev;
  vfsevent__init(&ev);
  ev.path = const_cast<char *>(path);
  ev.rename_path = const_cast<char *>(rename_path);
  pop_vfs_event(&ev, priv->refresh_creds.euid);
  ev.optype = optype;
  ev.fselem_type = type;
  send_modify_vfs_event(&ev);
}

void emit_audit(const kv_connection_private_data_t *priv, const char *path, const char *remote_host,
                uint64_t size) {
  if (!priv || !path) return;
  AuditEvent ae;
  audit_event__init(&ae);
  ae.path = const_cast<char *>(path);
  ae.ip_address = const_cast<char *>(remote_host);
  ae.size = size;
  pop_audit_event(&ae);
  send_audit_vfs_event(&ae, priv->refresh_creds.euid);
}

void emit_change(const kv_connection_private_data_t *priv, const char *path, const char *rename_path,
                 VFSEvent__OpType optype, VFSEvent__FsElemType type, const char *xattr_path) {
  // The event's write and the attribute's each switch to root on their own; one switch around
  // both serves them (the inner switches find root and change nothing), and what lies between
  // them only builds the record.
  kv::RootScope root;
  emit_event(priv, path, rename_path, optype, type);
  if (priv && xattr_path) set_xattr_modifying_user(xattr_path, priv->user_name_as_passed_in);
}

}  // namespace kv::proc
