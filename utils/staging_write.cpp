// Producers: record allocation, the write threshold and appending under the staging semaphore.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "kalvor_params.h"
#include "staging_internal.hpp"

namespace {
constexpr unsigned k_retry_sleep_s = 5;  // a producer over the threshold waits for the next timed flush
}

extern "C" {

int get_write_thrsh(void) {
  int64_t size = kv_param_int(PARAM_STAGING_BUFFER_SIZE);
  int64_t pct = kv_param_int(PARAM_FLUSH_FILL_THRESHOLD);
  // 64-bit intermediate: size × percent may exceed the 32-bit range before the division.
  int64_t t = pct < 100 ? size * pct / 100 : size * 80 / 100;
  if (t > INT_MAX) t = INT_MAX;
  if (t < INT_MIN) t = INT_MIN;
  return static_cast<int>(t);
}

staging_data_t *alloc_staging_data(int payload_len) {
  if (payload_len < 1 || payload_len > INT_MAX - KV_STAGING_REC_HDR_SIZE) return nullptr;
  auto *rec = static_cast<staging_data_t *>(std::calloc(1, static_cast<size_t>(payload_len) + KV_STAGING_REC_HDR_SIZE));
  if (!rec) return nullptr;
  rec->size = static_cast<uint32_t>(payload_len) + KV_STAGING_REC_HDR_SIZE;
  rec->sig = KV_STAGING_SIG;
  return rec;
}

namespace {

int append(staging_data_t *data);

}  // namespace

int write_to_staging_buffer(staging_data_t *data) {
  if (kv_staging_get_role() != KV_STAGING_ROLE_LIBRARY) return append(data);
  // Session processes act for a user; the staging objects are root's alone. Only this thread
  // switches, and only for the append.
  kv::RootScope root;
  if (!root.ok()) {
    KV_LOG_UTIL(0, "%s", kv_root_err_text(root.error()));
    return -1;
  }
  return append(data);
}

}  // extern "C"

namespace {

int append(staging_data_t *data) {
  if (!data) {
    KV_LOG_UTIL(0, "null staging data\n");
    return -1;
  }
  if (data->size < 1 || data->size > static_cast<uint32_t>(INT_MAX - KV_STAGING_REC_HDR_SIZE)) {
    KV_LOG_UTIL(0, "invalid data size\n");
    return -1;
  }
  const int64_t len = static_cast<int64_t>(data->size) + KV_STAGING_REC_HDR_SIZE;
  const int64_t thrsh = get_write_thrsh();
  // Records end strictly below the threshold: one that cannot fit even into an empty buffer would
  // wait for ever.
  if (KV_STAGING_HDR_SIZE + len >= thrsh) {
    KV_LOG_UTIL(0, "record refused: framed length %lld can never fit under the write threshold %lld\n",
                static_cast<long long>(len), static_cast<long long>(thrsh));
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    while (wait_eventstore_semaphore(&err) != 0) {
      if (err == ENOENT) {
        KV_LOG_UTIL(0, "Eventstore semaphore does not exist pid: %d", static_cast<int>(getpid()));
        write_sync_off();
        kv::staging::end_process();
      }
      KV_LOG_UTIL(0, "Failed to get eventstore semaphore, retrying\n");
    }
    staging_buffer_t *buf = kv::staging::live_buffer();
    if (!buf) {
      err = errno;
      KV_LOG_UTIL(0, "cannot access the staging buffer. errno = %d(%s)\n", err, strerror(err));
      kv::staging::post_until_done();
      return -1;
    }
    const int64_t off = buf->next_offset;
    if (off + len < thrsh) {
      if (data->sig != KV_STAGING_SIG) KV_LOG_UTIL(0, "writing a buffer without a proper signature\n");
      const int64_t size = kv::staging::configured_size();
      if (off < KV_STAGING_HDR_SIZE || off > size || off + len > size) {
        KV_LOG_UTIL(0, "buffer overflow detected buffer->next_offset = %d, size = %d\n", static_cast<int>(off),
                    static_cast<int>(size));
        write_sync_off();
        kv::staging::end_process();
      }
      std::memcpy(reinterpret_cast<unsigned char *>(buf) + off, data, static_cast<size_t>(len));
      buf->next_offset = static_cast<uint32_t>(off + len);
      buf->num_records += 1;
      kv::staging::post_until_done();
      return 0;
    }
    kv::staging::post_until_done();
    KV_LOG_UTIL(0, "Write thrshld Exceeded. offset:%d size:%d thrsh:%d\n", static_cast<int>(off),
                static_cast<int>(len), static_cast<int>(thrsh));
    flush_staging_buffer(FB_CTX_EVT);
    if (attempt != 0 && attempt % 5 == 0)
      KV_LOG_UTIL(0, "Starving producer %ld. Unable to push event after %d retries.\n", static_cast<long>(getpid()),
                  attempt);
    sleep(k_retry_sleep_s);
  }
}

}  // namespace
