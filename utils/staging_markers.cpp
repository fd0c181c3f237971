// Marker files the synchronisation service honours: sync-off and "rescan your event database".
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "staging_internal.hpp"

extern "C" {

int write_sync_off(void) {
  // Without O_EXCL or O_TRUNC an existing marker is opened and overwritten from its start, so
  // repeated calls succeed too.
  int fd = open(KV_SYNC_OFF_PATH, O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    // Saved first, because logging may change errno and the caller gets this value.
    int err = errno;
    KV_LOG_UTIL(0, "Creation of %s failed with %d(%s)", KV_SYNC_OFF_PATH, err, strerror(err));
    return err;
  }
  write_all(fd, KV_SYNC_OFF_TEXT, sizeof(KV_SYNC_OFF_TEXT) - 1);
  close(fd);
  KV_LOG_UTIL(0, "%s file created.", KV_SYNC_OFF_PATH);
  return 0;
}

void mark_event_db_as_rescan_needed(const char *reason) {
  // The prefix and path are joined at compile time, so both macros must stay string literals.
  const char *path = kv_staging_get_role() == KV_STAGING_ROLE_PERMDUMP ? KV_PERMDUMP_ROOT_PREFIX KV_EVENT_DIRTY_PATH
                                                                       : KV_EVENT_DIRTY_PATH;
  // A null reason counts as empty and leaves a marker of one zero byte; "disk" would write five.
  if (!reason) reason = "";
  int fd = open(path, O_WRONLY | O_CREAT, 0744);
  if (fd < 0) {
    int err = errno;
    KV_LOG_UTIL(0, "Cannot open event status file '%s' to mark rescan needed (-1). errno = %d(%s)\n", path, err,
                strerror(err));
    return;
  }
  size_t len = std::strlen(reason) + 1;  // the terminating zero is part of the marker
  // A short write is also reported as a failure, since the marker would lack its end.
  if (write(fd, reason, len) != static_cast<ssize_t>(len)) {
    int err = errno;
    KV_LOG_UTIL(0, "Cannot write event status file '%s' to mark rescan needed (-1). errno = %d(%s)\n", path, err,
                strerror(err));
  }
  // Some filesystems report a delayed write error only at close.
  if (close(fd) != 0) {
    int err = errno;
    KV_LOG_UTIL(0, "Close of event status file '%s' failed. errno = %d(%s)\n", path, err, strerror(err));
  }
}

}  // extern "C"
