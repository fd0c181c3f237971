// Input: one byte of section options (bits h f c a n v), then the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "mapcheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static FILE *sink = std::fopen("/dev/null", "w");
  kv::mapcheck::Options o;
  o.header = data[0] & 1;
  o.elements = data[0] & 2;
  o.lists = data[0] & 4;
  o.acls = data[0] & 8;
  o.names = data[0] & 16;
  o.verbose = data[0] & 32;
  int fd = memfd_create("mapcheck_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fd);
    return 0;
  }
  kv::mapcheck::run(fd, o, sink, sink);
  close(fd);
  return 0;
}
