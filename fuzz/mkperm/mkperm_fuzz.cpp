// Input: a size file, a zero byte, then a data file. Without a zero byte the whole input is the
// data file and a fixed size file with room for a small tree is used. The image is built into a
// heap buffer of exactly its announced size (ASan catches a write past it), then checked and
// walked by the lookups. Nothing is persisted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "kalvor_manage_perms.h"
#include "kalvor_mkperm.h"
#include "mkperm_mem_internal.hpp"

namespace {

constexpr uint32_t k_max_image = 1u << 20;  // larger announced images are not built
const char k_default_size[] =
    R"({"MAPNAME":"fuzz","VERSION":"1","GENERATIONNUM":1,"TIMESTAMP":1,"TOTALFSELEMS":64,"TOTALACES":64,"TOTALNAMELEN":1024})";

// Two memory files, named through /proc/self/fd so that the builder opens them by path.
struct MemFile {
  int fd;
  std::string path;
  explicit MemFile(const char *name) : fd(memfd_create(name, 0)) {
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void put(const uint8_t *data, size_t size) const {
    if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
  }
};

void check_and_walk(const uint8_t *img, uint32_t size) {
  const auto *h = reinterpret_cast<const kalvor_be_header_t *>(img);
  if (h->next_free_fselem > h->fselem_size || h->next_free_nameelem > h->nameelem_size ||
      h->next_free_acl > h->acl_size || h->next_free_list > h->list_size)
    std::abort();
  kv_perm_map_register(img, size);
  for (const char *p : {"/", "/a", "/a/b", "/A/B/c.txt", "x/y", "/\xc3\x84pfel"}) {
    path_array_t *pa = nullptr;
    if (!get_path_elem_smb4(p, std::strlen(p) + 1, &pa)) continue;
    uint32_t off = 0;
    int rc = find_fselem_fromname(img, pa, &off);
    cleanup_path_array_smb4(&pa);
    if (rc != 0 && rc != 14) continue;
    kalvor_acl_t *acl = nullptr;
    if (get_nonempty_kalvoracl_fromfselemoffset(img, off, &acl) == 0 && acl) {
      free_kalvor_acl(acl);
      std::free(acl);
    }
  }
  kv_perm_map_unregister(img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const MemFile size_file("size.json"), data_file("data.json");
  const std::string &size_path = size_file.path, &data_path = data_file.path;
  const void *zero = std::memchr(data, 0, size);
  if (zero) {
    size_t n = static_cast<const uint8_t *>(zero) - data;
    size_file.put(data, n);
    data_file.put(data + n + 1, size - n - 1);
  } else {
    size_file.put(reinterpret_cast<const uint8_t *>(k_default_size), sizeof k_default_size - 1);
    data_file.put(data, size);
  }
  memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (get_permbe_shmsize(size_path.c_str(), data_path.c_str(), &ms) == SHM_MEMBE_OK && ms->memsize <= k_max_image) {
    auto *img = static_cast<uint8_t *>(std::malloc(ms->memsize));
    ms->membuf = img;
    if (init_shmbe(ms) == SHM_MEMBE_OK) {
      int fd = open(data_path.c_str(), O_RDONLY);
      if (fd >= 0) {
        if (kv::mkperm::parse_permdata_fd(ms, fd) == SHM_MEMBE_OK) check_and_walk(img, ms->memsize);
        close(fd);
      }
    }
    std::free(img);
  }
  free_permbe_summary(ms);
  return 0;
}
