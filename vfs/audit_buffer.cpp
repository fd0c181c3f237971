// The per-process audit buffer: AuditEvent records collected in heap memory (same header and
// record framing as the staging buffer) and dumped into the auditing directory when full
// enough, old enough, or when the client disconnects. It belongs to one single-threaded
// process, so there is no lock and no fdatasync.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kalvor_events.h"
#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_params.h"

extern "C" {
staging_buffer_t *global_read_audit_buffer = nullptr;
}

namespace {

// Bytes allocated for global_read_audit_buffer: appends are bounded by it.
int64_t g_audit_size = 0;

int64_t now_sec() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// Half the buffer at 100 % or more (the staging buffer keeps 80 % there).
int64_t audit_write_thrsh(int64_t size) {
  const int64_t pct = kv_param_int(PARAM_FLUSH_FILL_THRESHOLD);
  return pct < 100 ? size * pct / 100 : size / 2;
}

// Writes the records to a new dump file in the auditing directory and starts a new buffer.
// Runs as root. The records stay in the buffer unless the dump file got its final name.
int dump_audit_buffer(staging_buffer_t *buf) {
  const char *dir = kv_param_str(PARAM_AUDITING_DIR);
  struct stat st {};
  if (!dir || !*dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    KV_LOG_DBG(0, "missing auditing directory %s\n", dir ? dir : "(null)");
    return -1;
  }
  const size_t tmp_len = strlen(dir) + sizeof(TMP_AUDIT_FNAME);
  char *tmpname = static_cast<char *>(std::malloc(tmp_len));
  if (!tmpname) {
    KV_LOG_DBG(0, "Out of memory for creating tmpfname\n");
    return -1;
  }
  snprintf(tmpname, tmp_len, "%s%s", dir, TMP_AUDIT_FNAME);
  int fd = mkstemp(tmpname);
  if (fd < 0) {
    int err = errno;
    KV_LOG_DBG(0, "cannot openfile %s. errno = %d(%s)\n", tmpname, err, strerror(err));
    std::free(tmpname);
    return -1;
  }
  int rc = -1;
  char *dumpname = get_dumpfname(dir);
  const uint32_t len = buf->next_offset - KV_STAGING_HDR_SIZE;
  struct stat existing {};
  if (!dumpname) {
    KV_LOG_DBG(0, "Failed to get the dumpfname \n");
  } else if (lstat(dumpname, &existing) == 0) {
    // Never replace a dump the consumer may not have read yet.
    KV_LOG_DBG(0, "dump file %s already exists.\n", dumpname);
  } else {
    KV_LOG_DBG(3, "%s: writing to %s would rename to filename %s size %d \n", __func__, tmpname, dumpname,
               static_cast<int>(len));
    if (write_all(fd, buf->data, len) != static_cast<ssize_t>(len)) {
      KV_LOG_DBG(4, "staging buffer could not finish write\n");
    } else {
      close(fd);
      fd = -1;
      if (rename(tmpname, dumpname) != 0) {
        KV_LOG_DBG(0, "cannot rename %s to %s, errno = %d\n", tmpname, dumpname, errno);
      } else {
        rc = 0;
      }
    }
  }
  if (fd >= 0) close(fd);
  // No "adtemp" file is left behind, whatever went wrong.
  if (rc != 0) unlink(tmpname);
  std::free(dumpname);
  std::free(tmpname);
  if (rc == 0) {
    std::free(global_read_audit_buffer);
    global_read_audit_buffer = nullptr;
    g_audit_size = 0;
    init_audit_buffer();
  }
  return rc;
}

}  // namespace

extern "C" {

void init_audit_buffer(void) {
  const int size = kv_param_int(PARAM_AUDITING_BUFFER_SIZE);
  KV_LOG_DBG(1, "Allocating %d for audit buffer\n", size);
  if (staging_buffer_t *old = global_read_audit_buffer) {
    if (old->next_offset > KV_STAGING_HDR_SIZE) {
      KV_LOG_DBG(1, "Got an init force flush temp_offset %d, flush_time %d\n", static_cast<int>(old->next_offset),
                 static_cast<int>(old->last_flush_time));
      flush_audit_buffer();
    } else {
      KV_LOG_DBG(1, "Got an init but nothing in the buffer\n");
    }
  }
  staging_buffer_t *buf = global_read_audit_buffer;
  if (!buf) {
    // A buffer must at least hold its header.
    if (size <= KV_STAGING_HDR_SIZE ||
        !(buf = static_cast<staging_buffer_t *>(std::calloc(1, static_cast<size_t>(size))))) {
      KV_LOG_DBG(0, "Unable to allocate buffer for auditing\n");
      return;
    }
    global_read_audit_buffer = buf;
    g_audit_size = size;
  } else if (buf->num_records != 0) {
    KV_LOG_DBG(0, "Dropping %u audit records that could not be flushed\n", buf->num_records);
  }
  buf->last_flush_time = static_cast<uint64_t>(now_sec());
  buf->next_offset = KV_STAGING_HDR_SIZE;
  buf->num_records = 0;
  KV_LOG_DBG(1, "Finished  allocating %d for audit buffer flush time %d\n", size,
             static_cast<int>(buf->last_flush_time));
}

int write_to_audit_buffer(staging_data_t *data) {
  if (!data) {
    KV_LOG_DBG(0, "null staging data\n");
    return -1;
  }
  if (data->size < 1) {
    KV_LOG_DBG(0, "invalid data size\n");
    return -1;
  }
  staging_buffer_t *buf = global_read_audit_buffer;
  if (!buf) {
    KV_LOG_DBG(0, "Auditing buffer is NULL\n");
    return -1;
  }
  const int64_t len = static_cast<int64_t>(data->size) + KV_STAGING_REC_HDR_SIZE;
  const int64_t thrsh = audit_write_thrsh(g_audit_size);
  const int64_t interval = kv_param_int(PARAM_AUDITING_FLUSH_INTERVAL);
  const int64_t now = now_sec();
  if (data->sig != KV_STAGING_SIG) KV_LOG_DBG(0, "Writing to audit buffer without a proper signature\n");
  KV_LOG_DBG(8,
             "audit: last flush time %d, flush interval %d, current time %d, current offset %d, data size %d, "
             "write threshold %d\n",
             static_cast<int>(buf->last_flush_time), static_cast<int>(interval), static_cast<int>(now),
             static_cast<int>(buf->next_offset), static_cast<int>(len), static_cast<int>(thrsh));

  bool flushed = false;
  auto flush = [&flushed] {
    flushed = true;
    if (flush_audit_buffer() == -1) {
      int err = errno;
      KV_LOG_DBG(0, "Failed to flush audit buffer. errno = %d(%s)\n", err, strerror(err));
    }
  };
  if (buf->next_offset >= thrsh || now > static_cast<int64_t>(buf->last_flush_time) + interval) flush();
  // A record is never written past the end: make room by flushing, else drop it.
  buf = global_read_audit_buffer;
  if (buf && buf->next_offset + len > g_audit_size && !flushed) {
    flush();
    buf = global_read_audit_buffer;
  }
  if (!buf) {
    KV_LOG_DBG(0, "Auditing buffer is NULL\n");
    return -1;
  }
  if (buf->next_offset + len > g_audit_size) {
    KV_LOG_DBG(0, "audit record of %d bytes does not fit behind offset %d of the %d-byte audit buffer, dropped\n",
               static_cast<int>(len), static_cast<int>(buf->next_offset), static_cast<int>(g_audit_size));
    return -1;
  }
  std::memcpy(reinterpret_cast<unsigned char *>(buf) + buf->next_offset, data, static_cast<size_t>(len));
  buf->next_offset += static_cast<uint32_t>(len);
  buf->num_records += 1;
  return 0;
}

int flush_audit_buffer(void) {
  staging_buffer_t *buf = global_read_audit_buffer;
  if (!buf) {
    KV_LOG_DBG(0, "cannot access staging buffer.\n");
    return -1;
  }
  if (buf->num_records == 0) return 1;
  kv::RootScope root;
  if (!root.ok()) {
    KV_LOG_UTIL(0, "%s", kv_root_err_text(root.error()));
    return -1;
  }
  return dump_audit_buffer(buf);
}

}  // extern "C"
