// Pieces shared by the preprocess and postprocess functions: the verdict with the reserved
// user's bypass, temporary root for the library's own look-ups, and the event and audit records.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "kalvor_events.h"
#include "kalvor_session.h"
#include "kalvor_vfs.h"

namespace kv::proc {

// errno = err, -1: the refusal of a preprocess function.
inline int fail(int err) {
  errno = err;
  return -1;
}

inline bool is_reserved(const kv_connection_private_data_t *priv) { return priv->reserved_user != 0; }

// True when `s` begins with `prefix` (byte for byte).
bool starts_with(const char *s, const char *prefix);

// Administrator by the groups the connection holds now. The enforcer's own flag is only as
// fresh as its latest evaluation, which the verdict cache may have skipped since a reload.
bool is_admin(const process_trustees_t *pts);

// vfs_enforce_perms on the connection's trustees; the reserved user is never asked. `is_nav`
// may be NULL. `kind`: the object's kind when the caller has just read its status (kind_of),
// 0 to let the enforcer read it. Returns the verdict (KVPERMS_HAS_PERMS for the reserved user).
e_vfs_enforce_perms_t verdict(const char *connectpath, const char *full_path, e_fsop_type_t op,
                              kv_connection_private_data_t *priv, int *is_nav, int kind = 0);

// The object's kind as the enforcer would take it from the same status read (errno `err`, 0 on
// success): folder, file or not there; 0 for a failure the enforcer reports itself.
int kind_of(int err, const struct stat &st);

// One VFSEvent of the connection's user (rename_path NULL unless a rename).
void emit_event(const kv_connection_private_data_t *priv, const char *path, const char *rename_path,
                VFSEvent__OpType optype, VFSEvent__FsElemType type);
// One AuditEvent of a read of a regular file.
void emit_audit(const kv_connection_private_data_t *priv, const char *path, const char *remote_host,
                uint64_t size);
// The change event followed by the modifying user on the object.
void emit_change(const kv_connection_private_data_t *priv, const char *path, const char *rename_path,
                 VFSEvent__OpType optype, VFSEvent__FsElemType type, const char *xattr_path);

}  // namespace kv::proc
