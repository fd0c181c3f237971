// Name hash of the image and the record of image sizes used to bound lookups.
#include <mutex>
#include <vector>

#include "kalvor_manage_perms.h"
#include "kalvor_perm_map.h"
#include "perm_map_view.hpp"

namespace {

struct Registered {
  const void *base;
  size_t size;
};

std::mutex g_mu;
std::vector<Registered> g_registered;  // a process attaches one or two images at a time

}  // namespace

namespace kv::pm {

size_t registered_size(const void *membuf) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const Registered &r : g_registered)
    if (r.base == membuf) return r.size;
  return 0;
}

}  // namespace kv::pm

extern "C" {

uint32_t permbe_fname_hash(const char *name, size_t len) {
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = p[i];
    if (c >= 0x80) continue;
    // Upper-cased without a branch: names mix letters and digits, which a branch mispredicts.
    c = static_cast<unsigned char>(c - ((static_cast<unsigned>(c - 'a') < 26u) << 5));
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

void kv_perm_map_register(const void *membuf, size_t size) {
  if (!membuf) return;
  if (size == 0) size = 1;  // 0 reads as "unknown"; an empty buffer holds no image
  std::lock_guard<std::mutex> lock(g_mu);
  for (Registered &r : g_registered)
    if (r.base == membuf) {
      r.size = size;
      return;
    }
  try {
    g_registered.push_back({membuf, size});
  } catch (...) {
    // Without the record the image is bounded by its header alone.
  }
}

void kv_perm_map_unregister(const void *membuf) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (size_t i = 0; i < g_registered.size(); ++i)
    if (g_registered[i].base == membuf) {
      g_registered[i] = g_registered.back();
      g_registered.pop_back();
      return;
    }
}

}  // extern "C"
