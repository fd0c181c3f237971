// Input: one mode byte, then the start of a group-list file. The file is copied into a buffer of
// exactly the size the reader is told (at least the minimum file size), padded with zero bytes,
// or with 0xFF when bit 0 of the mode is set so that names near the end stay unterminated.
// Reading one byte past the buffer is caught by ASan. Files shorter than the minimum are also
// given as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "groupdump_dump.hpp"
#include "kalvor_grouplist.h"

namespace {

FILE *null_stream() {
  static FILE *f = std::fopen("/dev/null", "w");
  return f;
}

const char *const kNames[] = {"alice", "ALICE", "bob", "", "kalvor-admins", "KALVOR-POWERUSERS", "x"};

void exercise(const uint8_t *map, uint32_t size) {
  for (const char *name : kNames) {
    int count = -1;
    gid_t *gids = kalvor_getgrouplist(map, size, name, &count);
    if (gids) {
      // Touch every element: the count must match the allocation.
      volatile uint32_t sum = 0;
      for (int i = 0; i < count; ++i) sum = sum + gids[i];
      std::free(gids);
    } else if (count != 0) {
      std::abort();
    }
    (void)kalvor_reserved_gid(map, size, name);
  }
  groupdump_dump(map, size, null_stream(), null_stream());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  debug_printf_set_stream(nullptr);
  if (size == 0 || size > (1u << 20)) return 0;
  const uint8_t pad = (data[0] & 1) ? 0xFF : 0x00;
  ++data;
  --size;
  if (size < KALVOR_GROUPLIST_MIN_SIZE) {
    // As given: everything must be refused without reading.
    std::vector<uint8_t> raw(data, data + size);
    exercise(raw.data(), static_cast<uint32_t>(size));
  }
  const size_t total = size < KALVOR_GROUPLIST_MIN_SIZE ? KALVOR_GROUPLIST_MIN_SIZE : size;
  uint8_t *map = new uint8_t[total];
  std::memset(map, pad, total);
  if (size) std::memcpy(map, data, size);
  exercise(map, static_cast<uint32_t>(total));
  delete[] map;
  return 0;
}
