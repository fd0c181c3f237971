// Stamping, packing and handing over of VFSEvent and AuditEvent records.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "kalvor_events.h"
#include "kalvor_log.h"

namespace {

const char *or_null(const char *s) { return s ? s : "(null)"; }

// Events of root and of the reserved user are not the users' changes: they are never recorded.
bool ignored_uid(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(reserved_user_uid); }

// The packed message behind an 8-byte staging head; `size` ends up as the packed length.
template <typename Msg, typename SizeFn, typename PackFn>
staging_data_t *pack_record(const Msg *msg, SizeFn packed_size, PackFn pack, bool audit) {
  const size_t n = packed_size(msg);
  staging_data_t *rec = n <= INT32_MAX ? alloc_staging_data(static_cast<int>(n)) : nullptr;
  if (!rec) {
    int err = errno;
    if (audit)
      KV_LOG_DBG(0, "could not allocate audit staging data. errno = %d(%s)\n", err, strerror(err));
    else
      KV_LOG_DBG(0, "could not allocate event staging data. errno = %d(%s)\n", err, strerror(err));
    return nullptr;
  }
  pack(msg, rec->buffer);
  rec->size = static_cast<uint32_t>(n);
  return rec;
}

}  // namespace

extern "C" {

int pop_vfs_event(VFSEvent *event, uid_t uid) {
  if (!event) {
    KV_LOG_DBG(0, "vfsevent is null\n");
    return -1;
  }
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  event->uid = uid;
  event->client_pid = static_cast<int32_t>(getpid());
  // The wire field is 32 bits wide: keep the low 32 bits of the seconds.
  event->time_sec = static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec));
  event->time_usec = static_cast<int32_t>(tv.tv_usec);
  KV_LOG_DBG(0, "%s: Time stamp=%lu(secs) %lu(msecs) uid=%d path=%s\n", __func__,
             static_cast<unsigned long>(tv.tv_sec), static_cast<unsigned long>(tv.tv_usec),
             static_cast<int>(uid), or_null(event->path));
  return 0;
}

int pop_audit_event(AuditEvent *record) {
  if (!record) {
    KV_LOG_DBG(0, "vfsevent is null\n");
    return -1;
  }
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  record->time_sec = static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec));
  KV_LOG_DBG(10, "%s: Time stamp=%lu(secs) uid=%d path=%s\n", __func__,
             static_cast<unsigned long>(tv.tv_sec), static_cast<int>(record->uid), or_null(record->path));
  return 0;
}

staging_data_t *create_staging_data_buf(VFSEvent *event) {
  if (!event) {
    KV_LOG_DBG(0, "vfsevent is null\n");
    return nullptr;
  }
  if (ignored_uid(event->uid)) {
    KV_LOG_DBG(0, "Ignoring reserved user events [%s] pid %d\n", or_null(event->path), static_cast<int>(getpid()));
    return nullptr;
  }
  staging_data_t *rec = pack_record(event, vfsevent__get_packed_size, vfsevent__pack, false);
  if (rec) KV_LOG_DBG(10, "event %d [%s]\n", static_cast<int>(rec->size), or_null(event->path));
  return rec;
}

staging_data_t *create_audit_data_buf(AuditEvent *record) {
  if (!record) {
    KV_LOG_DBG(0, "vfsevent is null\n");
    return nullptr;
  }
  if (ignored_uid(record->uid)) {
    KV_LOG_DBG(5, "Ignoring reserved user events [%s] pid %d\n", or_null(record->path), static_cast<int>(getpid()));
    return nullptr;
  }
  staging_data_t *rec = pack_record(record, audit_event__get_packed_size, audit_event__pack, true);
  if (rec) KV_LOG_DBG(10, "audit %d [%s]\n", static_cast<int>(rec->size), or_null(record->path));
  return rec;
}

// The staging buffer reports its own failures (and ends the process where events would be lost);
// the handlers only care whether a record was made.
int send_modify_vfs_event(VFSEvent *event) {
  staging_data_t *rec = create_staging_data_buf(event);
  if (!rec) return -1;
  write_to_staging_buffer(rec);
  std::free(rec);
  return 0;
}

int send_audit_vfs_event(AuditEvent *record, uid_t uid) {
  KV_LOG_DBG(1, "%s: send audit event\n", __func__);
  if (record) record->uid = uid;
  staging_data_t *rec = create_audit_data_buf(record);
  if (!rec) return -1;
  write_to_audit_buffer(rec);
  std::free(rec);
  return 0;
}

}  // extern "C"
