/* Event records of the session processes: VFSEvent (one per change, appended to the shared
 * staging buffer) and AuditEvent (one per audited read, kept in the process's own audit buffer
 * and dumped into the auditing directory). Both are packed with protobuf-c; the payload of a
 * record is exactly the packed message behind the staging record head.
 *
 * Calling order of a producer: initialise the message (vfsevent__init / audit_event__init), fill
 * its strings (they stay the caller's), pop_vfs_event / pop_audit_event, set the remaining
 * fields, then send_modify_vfs_event / send_audit_vfs_event. */
#ifndef KALVOR_EVENTS_H
#define KALVOR_EVENTS_H

#include <stdint.h>
#include <sys/types.h>
#include "kalvor_api.h"
#include "kalvor_staging.h"
#include "samba.pb-c.h"
#include "audit_events.pb-c.h"

KV_EXTERN_C_BEGIN

/* Temporary name of an audit dump while it is written, below the auditing directory. */
#define TMP_AUDIT_FNAME "/adtempXXXXXX"

/* The session's reserved user (set_reserved_user_uid): its events, like root's, are never
 * recorded. 0 until set. */
extern uid_t reserved_user_uid;
/* Process-wide audit buffer (same header and framing as the staging buffer); NULL until
 * init_audit_buffer. */
extern staging_buffer_t *global_read_audit_buffer;

/* Stamping: uid, calling process id and the time of day (seconds kept in 32 signed bits).
 * 0, or -1 for a NULL message. */
KV_API int pop_vfs_event(VFSEvent *event, uid_t uid);
KV_API int pop_audit_event(AuditEvent *record);

/* Heap staging record holding the packed message (size = packed length), or NULL for a NULL
 * message, an event of root or of the reserved user, or a failed allocation. Caller frees. */
KV_API staging_data_t *create_staging_data_buf(VFSEvent *event);
KV_API staging_data_t *create_audit_data_buf(AuditEvent *record);

/* Packs and appends to the staging buffer: 0 when a record was made, -1 when not. */
KV_API int send_modify_vfs_event(VFSEvent *event);
/* Sets uid, packs and appends to the audit buffer: 0 when a record was made, -1 when not. */
KV_API int send_audit_vfs_event(AuditEvent *record, uid_t uid);

/* Audit buffer. init creates it or empties it (flushing what it holds first). */
KV_API void init_audit_buffer(void);
/* 0 when appended, -1 when refused (no buffer, bad record, or no room even after a flush). */
KV_API int write_to_audit_buffer(staging_data_t *data);
/* 0 after writing a dump file, 1 when there was nothing to write, -1 on failure (records kept). */
KV_API int flush_audit_buffer(void);

KV_EXTERN_C_END

#ifdef __cplusplus
/* Enum values are part of the wire contract. */
static_assert(VFSEVENT__OP_TYPE__OPTYPE_MKDIR == 3 && VFSEVENT__OP_TYPE__OPTYPE_CREATE == 10);
static_assert(VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR == 1);
#endif

#endif
