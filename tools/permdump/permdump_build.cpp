/*
 * Runs the two builder passes over a size file and a data file: get_permbe_shmsize() comes first,
 * then a zeroed buffer of ms->memsize bytes is allocated and handed to init_permbe_shm() through
 * ms->membuf.
 */
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kalvor_mkperm.h"
#include "permdump.hpp"

namespace kv::permdump {

int build_map(const char *size_file, const char *data_file) {
  // Nothing to build is not a failure of the tool.
  if (!size_file || !data_file) {
    std::printf("Invalid args: NULL files\n");
    return 0;
  }
  if (::access(size_file, F_OK) != 0) {
    std::printf("Missing perm map descriptor\n");
    return 0;
  }
  if (::access(data_file, F_OK) != 0) {
    std::printf("Missing perm map \n");
    return 0;
  }
  auto *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (!ms) {
    std::fprintf(stderr, "Cannot build permission map: out of memory\n");
    return 1;
  }
  e_membe_shm_err rc = get_permbe_shmsize(size_file, data_file, &ms);
  void *image = nullptr;
  if (rc == SHM_MEMBE_OK) {
    // A size of 0 still asks for one byte, because calloc may return null for zero bytes and that
    // would be taken for lack of memory.
    image = std::calloc(1, ms->memsize ? ms->memsize : 1);
    if (!image) rc = SHM_MEMBE_ERR_NOMEM;
  }
  if (rc == SHM_MEMBE_OK) {
    ms->membuf = image;
    rc = init_permbe_shm(ms);
  }
  free_permbe_summary(ms);
  std::free(image);
  if (rc != SHM_MEMBE_OK) {
    std::fprintf(stderr, "Cannot build permission map from %s and %s: error %d\n", size_file, data_file, rc);
    return 1;
  }
  return 0;
}

}  // namespace kv::permdump
