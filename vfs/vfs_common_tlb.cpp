// The per-connection verdict cache: up to 1024 normalised paths, each with two bitmaps over the
// operation numbers (verdict known, verdict is "allowed"), kept in order of use so that a full
// cache gives up its least recently used entry.
#include <cstdlib>
#include <cstring>

#include "kalvor_log.h"
#include "kalvor_session.h"

namespace {

// Longest path a cache entry is compared over (paths are below the system's path limit).
constexpr size_t kTlbPathCompareLen = 4096;
constexpr int kTlbOpBits = 64;

[[noreturn]] void programming_error(const char *condition) {
  KV_LOG_DBG(0, "Assertion failed: %s\n", condition);
  std::abort();
}

bool op_fits(e_fsop_type_t op) { return op > 0 && op < kTlbOpBits; }

void set_verdict(kv_tlb_perms_t *entry, e_fsop_type_t op, e_vfs_enforce_perms_t verdict) {
  const unsigned word = static_cast<unsigned>(op) / 32, bit = static_cast<unsigned>(op) % 32;
  entry->set[word] |= 1u << bit;
  if (verdict == KVPERMS_HAS_PERMS)
    entry->value[word] |= 1u << bit;
  else
    entry->value[word] &= ~(1u << bit);
}

void clear_entry(kv_vfs_table_cache_t *cache, int index) {
  std::memset(&cache->tlb_perms[index], 0, sizeof cache->tlb_perms[index]);
}

}  // namespace

extern "C" {

void init_tlb(kv_vfs_table_cache_t *cache) {
  if (!cache) return;
  for (int i = 0; i < KV_TLB_SIZE; ++i) {
    cache->tlb_index_table[i] = i;
    clear_entry(cache, i);
    cache->tlb_paths[i] = nullptr;
  }
  cache->vfs_tlb_end = 0;
}

void destroy_tlb(kv_vfs_table_cache_t *cache) {
  if (!cache) return;
  for (int i = 0; i < KV_TLB_SIZE; ++i) std::free(cache->tlb_paths[i]);
  init_tlb(cache);
}

int _tlb_lookup_path(const char *path, kv_vfs_table_cache_t *cache) {
  if (!path || !cache) return -1;
  for (int pos = 0; pos < cache->vfs_tlb_end; ++pos) {
    const char *p = cache->tlb_paths[cache->tlb_index_table[pos]];
    if (p && p[0] == path[0] && std::strncmp(p, path, kTlbPathCompareLen) == 0) return pos;
  }
  return -1;
}

int _update_tlb_hit(int slot, kv_vfs_table_cache_t *cache) {
  if (!cache || slot <= 0 || slot >= cache->vfs_tlb_end) return 0;
  const int index = cache->tlb_index_table[slot];
  std::memmove(&cache->tlb_index_table[1], &cache->tlb_index_table[0], static_cast<size_t>(slot) * sizeof(int));
  cache->tlb_index_table[0] = index;
  return 0;
}

e_vfs_enforce_perms_t check_tlb(const char *path, e_fsop_type_t op, int *slot, kv_vfs_table_cache_t *cache) {
  if (slot) *slot = -1;
  if (!path || !slot || !cache) return KVPERMS_NOT_FOUND;
  if (cache->flush_tlb == KV_TLB_FLUSH_REQUESTED) {
    destroy_tlb(cache);
    cache->flush_tlb = KV_TLB_FLUSH_NORMAL;
  }
  const int pos = _tlb_lookup_path(path, cache);
  if (pos < 0) return KVPERMS_NOT_FOUND;
  if (!op_fits(op)) {
    *slot = pos;
    return KVPERMS_NOT_SET;
  }
  const kv_tlb_perms_t &entry = cache->tlb_perms[cache->tlb_index_table[pos]];
  const unsigned word = static_cast<unsigned>(op) / 32, bit = 1u << (static_cast<unsigned>(op) % 32);
  if (!(entry.set[word] & bit)) {
    *slot = pos;
    return KVPERMS_NOT_SET;
  }
  const e_vfs_enforce_perms_t v = (entry.value[word] & bit) ? KVPERMS_HAS_PERMS : KVPERMS_NO_PERM;
  *slot = _update_tlb_hit(pos, cache);
  return v;
}

void add_tlb_entry(const char *path, int slot, e_fsop_type_t op, e_vfs_enforce_perms_t verdict,
                   kv_vfs_table_cache_t *cache) {
  if (op == 0) programming_error("op != 0");
  if (!cache || !path) return;
  if (!op_fits(op)) {
    KV_LOG_DBG(0, "TLB: operation %d cannot be cached\n", static_cast<int>(op));
    return;
  }
  if (slot == -1) {
    int index;
    if (cache->vfs_tlb_end >= KV_TLB_SIZE) {
      slot = KV_TLB_SIZE - 1;  // the least recently used entry gives way
      index = cache->tlb_index_table[slot];
    } else {
      slot = cache->vfs_tlb_end++;
      index = cache->tlb_index_table[slot];
    }
    std::free(cache->tlb_paths[index]);
    clear_entry(cache, index);
    cache->tlb_paths[index] = strdup(path);
    if (!cache->tlb_paths[index]) {
      // Without its path the entry never matches: the verdict is simply not cached.
      KV_LOG_DBG(0, "Cannot create path for TLB cache, out of memory\n");
      return;
    }
  } else if (slot < 0 || slot >= cache->vfs_tlb_end) {
    KV_LOG_DBG(0, "TLB: slot %d out of range (%d in use)\n", slot, cache->vfs_tlb_end);
    return;
  }
  set_verdict(&cache->tlb_perms[cache->tlb_index_table[slot]], op, verdict);
  _update_tlb_hit(slot, cache);
}

void update_tlb_entry(int slot, e_fsop_type_t op, e_vfs_enforce_perms_t verdict, kv_vfs_table_cache_t *cache) {
  if (!cache) return;
  if (!(slot >= 0 && slot < cache->vfs_tlb_end)) programming_error("slot >= 0 && slot < tlb_cache->vfs_tlb_end");
  if (op == 0) programming_error("op != 0");
  if (!op_fits(op)) {
    KV_LOG_DBG(0, "TLB: operation %d cannot be cached\n", static_cast<int>(op));
    return;
  }
  set_verdict(&cache->tlb_perms[cache->tlb_index_table[slot]], op, verdict);
}

void del_tlb_entry(const char *path, kv_vfs_table_cache_t *cache) {
  if (!cache || !path) return;
  const int pos = _tlb_lookup_path(path, cache);
  if (pos < 0) {
    KV_LOG_DBG(4, "%s: did not find path %s\n", __func__, path);
    return;
  }
  const int index = cache->tlb_index_table[pos];
  std::free(cache->tlb_paths[index]);
  cache->tlb_paths[index] = nullptr;
  clear_entry(cache, index);
  const int last = cache->vfs_tlb_end - 1;
  std::memmove(&cache->tlb_index_table[pos], &cache->tlb_index_table[pos + 1],
               static_cast<size_t>(last - pos) * sizeof(int));
  cache->tlb_index_table[last] = index;
  cache->vfs_tlb_end = last;
}

}  // extern "C"
