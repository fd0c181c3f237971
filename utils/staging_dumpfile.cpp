// Names of event-store files: "pending_<pid>_<seconds>.<microseconds>" in the staging directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "staging_internal.hpp"

namespace {
constexpr char k_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+;";
// The mask 63 in rand_string relies on this length: it reaches each character and never the
// terminator.
static_assert(sizeof(k_alphabet) - 1 == 64);
}  // namespace

extern "C" {

char *rand_string(char *str, size_t size) {
  if (!str || size == 0) return str;
  // Leaves the last byte for the terminator, so size 1 yields an empty string.
  for (size_t i = 0; i + 1 < size; ++i) str[i] = k_alphabet[std::rand() & 63];
  str[size - 1] = '\0';
  return str;
}

char *get_dumpfname(const char *dir) {
  if (!dir) {
    KV_LOG_UTIL(0, "prefix is NULL");
    dir = "unk";
  }
  auto *name = static_cast<char *>(std::calloc(1, KV_DUMPFNAME_SIZE));
  if (!name) {
    // Saved first, since the logging call may change errno.
    int err = errno;
    KV_LOG_UTIL(0, "failed to calloc for dumpfname, errno = %d (%s)\n", err, strerror(err));
    return nullptr;
  }
  struct timeval tv {};
  int n;
  if (gettimeofday(&tv, nullptr) != 0) {
    int err = errno;
    KV_LOG_UTIL(0, "gettimeofday failed. errno = %d (%s)\n", err, strerror(err));
    // Without a clock, seven random characters take the place of the time to keep names apart.
    char rnd[8];
    rand_string(rnd, sizeof rnd);
    n = std::snprintf(name, KV_DUMPFNAME_SIZE, "%s/%s%d_unk_time_%s", dir, KV_DUMPFILE_PREFIX,
                      static_cast<int>(getpid()), rnd);
  } else {
    // The zero padding keeps text order equal to time order within a second: 5 microseconds gives
    // ".000005", which sorts before ".000010".
    n = std::snprintf(name, KV_DUMPFNAME_SIZE, "%s/%s%d_%d.%06d", dir, KV_DUMPFILE_PREFIX, static_cast<int>(getpid()),
                      static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
  }
  // snprintf returns the length it needed without the terminator, so a result equal to the buffer
  // size already means one character was cut.
  if (n < 0 || n >= KV_DUMPFNAME_SIZE) {
    // A cut name could land outside the staging directory's namespace of names: refuse it.
    int err = n < 0 ? errno : ENAMETOOLONG;
    KV_LOG_UTIL(0, "failed to encode dumpfname, errno = %d (%s)\n", err, strerror(err));
    std::free(name);
    return nullptr;
  }
  return name;
}

}  // extern "C"
