// The per-connection verdict cache: up to 1024 normalised paths, each with two bitmaps over the
// operation numbers (verdict known, verdict is "allowed"), kept in order of use so that a full
// cache gives up its least recently used entry.
//
// What a full cache gives up is kept beside it (the spill), so that a walk over a folder of more
// entries than the cache holds (every listing, every stat of each of its names) finds its
// verdicts again instead of missing every one in turn. The spill answers only what the cache once
// answered, and goes whenever the cache is emptied (a reload, a new user), so a verdict lives
// exactly as long as it would in a cache large enough to keep it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvor_log.h"
#include "kalvor_session.h"
#include "tlb_internal.hpp"

namespace {

// Longest path a cache entry is compared over (paths are below the system's path limit).
constexpr size_t kTlbPathCompareLen = 4096;
constexpr int kTlbOpBits = 64;

// Beside each cache, an index of its paths by hash, so that a lookup compares one or two
// strings instead of scanning up to 1024 of them (paths of one share share long prefixes, which
// makes comparing them slow). The record's layout is fixed by the module, so the index lives apart
// from it. An index entry is trusted only for the very string it was made from; the index is used
// only while it is known to hold every path of the cache (it starts with an empty cache), and the
// plain scan answers otherwise.
struct PathKey {
  const char *path = nullptr;
  uint32_t hash = 0;
  uint32_t len = 0;
};

struct CacheIndex {
  const kv_vfs_table_cache_t *cache = nullptr;
  bool complete = false;
  PathKey keys[KV_TLB_SIZE];
  int16_t bucket[KV_TLB_SIZE];  // first entry of each hash bucket, -1 when empty
  int16_t next[KV_TLB_SIZE];    // next entry in the same bucket
  bool linked[KV_TLB_SIZE];
  // Verdicts of entries the cache gave up, by path.
  std::unordered_map<std::string, kv_tlb_perms_t> spill;

  void reset() {
    spill.clear();
    for (int i = 0; i < KV_TLB_SIZE; ++i) {
      keys[i] = PathKey{};
      bucket[i] = -1;
      next[i] = -1;
      linked[i] = false;
    }
    complete = true;
  }
  void unlink(int index) {
    if (!linked[index]) return;
    int16_t *at = &bucket[keys[index].hash % KV_TLB_SIZE];
    while (*at != -1 && *at != index) at = &next[*at];
    if (*at == index) *at = next[index];
    linked[index] = false;
  }
  void link(int index, const PathKey &key) {
    unlink(index);
    keys[index] = key;
    int16_t &head = bucket[key.hash % KV_TLB_SIZE];
    next[index] = head;
    head = static_cast<int16_t>(index);
    linked[index] = true;
  }
};

// One per cache this process has used (a connection process has one).
std::vector<std::unique_ptr<CacheIndex>> g_indexes;

CacheIndex *index_for(const kv_vfs_table_cache_t *cache, bool create) {
  for (auto &ix : g_indexes)
    if (ix->cache == cache) return ix.get();
  if (!create) return nullptr;
  try {
    g_indexes.push_back(std::make_unique<CacheIndex>());
  } catch (...) {
    return nullptr;  // lookups scan instead
  }
  CacheIndex *ix = g_indexes.back().get();
  ix->cache = cache;
  ix->reset();
  ix->complete = cache->vfs_tlb_end == 0;
  return ix;
}

PathKey key_of(const char *path) {
  PathKey k;
  k.path = path;
  uint32_t h = 2166136261u;
  size_t n = 0;
  for (; n < kTlbPathCompareLen && path[n]; ++n) {
    h ^= static_cast<unsigned char>(path[n]);
    h *= 16777619u;
  }
  k.hash = h;
  k.len = static_cast<uint32_t>(n);
  return k;
}

int scan_for_path(const char *path, const kv_vfs_table_cache_t *cache) {
  for (int pos = 0; pos < cache->vfs_tlb_end; ++pos) {
    const char *p = cache->tlb_paths[cache->tlb_index_table[pos]];
    if (p && std::strncmp(p, path, kTlbPathCompareLen) == 0) return pos;
  }
  return -1;
}

int position_of(int index, const kv_vfs_table_cache_t *cache) {
  for (int pos = 0; pos < cache->vfs_tlb_end; ++pos)
    if (cache->tlb_index_table[pos] == index) return pos;
  return -1;
}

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

// Most paths a spill keeps (about 150 bytes each with the table's own share, so about 2.5 MB
// for each connection process at most); a full spill starts over, which costs only evaluations.
constexpr size_t kSpillMax = 1u << 14;

void spill_entry(CacheIndex *ix, const char *path, const kv_tlb_perms_t &entry) {
  bool known = false;
  for (unsigned w = 0; w < sizeof entry.set / sizeof entry.set[0]; ++w) known = known || entry.set[w] != 0;
  if (!known) return;
  try {
    if (ix->spill.size() >= kSpillMax) ix->spill.clear();
    auto it = ix->spill.try_emplace(path, kv_tlb_perms_t{}).first;
    // The later verdicts are the ones the cache held last.
    for (unsigned w = 0; w < sizeof entry.set / sizeof entry.set[0]; ++w) {
      it->second.value[w] = (it->second.value[w] & ~entry.set[w]) | (entry.value[w] & entry.set[w]);
      it->second.set[w] |= entry.set[w];
    }
  } catch (...) {
    // Without memory the verdict is simply evaluated again when asked.
  }
}

void clear_entry(kv_vfs_table_cache_t *cache, int index) {
  std::memset(&cache->tlb_perms[index], 0, sizeof cache->tlb_perms[index]);
}

void spill_forget(const char *path, const kv_vfs_table_cache_t *cache) {
  CacheIndex *ix = index_for(cache, false);
  if (!ix || ix->spill.empty()) return;
  try {
    ix->spill.erase(path);
  } catch (...) {
  }
}

}  // namespace

namespace kv::tlb {

e_vfs_enforce_perms_t spilled_verdict(const char *path, e_fsop_type_t op, const kv_vfs_table_cache_t *cache) {
  if (!path || !cache || !op_fits(op)) return KVPERMS_NOT_FOUND;
  const CacheIndex *ix = index_for(cache, false);
  if (!ix || ix->spill.empty()) return KVPERMS_NOT_FOUND;
  std::unordered_map<std::string, kv_tlb_perms_t>::const_iterator it;
  try {
    it = ix->spill.find(path);
  } catch (...) {
    return KVPERMS_NOT_FOUND;
  }
  if (it == ix->spill.end()) return KVPERMS_NOT_FOUND;
  const unsigned word = static_cast<unsigned>(op) / 32, bit = 1u << (static_cast<unsigned>(op) % 32);
  if (!(it->second.set[word] & bit)) return KVPERMS_NOT_SET;
  return (it->second.value[word] & bit) ? KVPERMS_HAS_PERMS : KVPERMS_NO_PERM;
}

size_t spilled_count(const kv_vfs_table_cache_t *cache) {
  const CacheIndex *ix = cache ? index_for(cache, false) : nullptr;
  return ix ? ix->spill.size() : 0;
}

}  // namespace kv::tlb

extern "C" {

void init_tlb(kv_vfs_table_cache_t *cache) {
  if (!cache) return;
  for (int i = 0; i < KV_TLB_SIZE; ++i) {
    cache->tlb_index_table[i] = i;
    clear_entry(cache, i);
    cache->tlb_paths[i] = nullptr;
  }
  cache->vfs_tlb_end = 0;
  if (CacheIndex *ix = index_for(cache, true)) ix->reset();
}

void destroy_tlb(kv_vfs_table_cache_t *cache) {
  if (!cache) return;
  for (int i = 0; i < KV_TLB_SIZE; ++i) std::free(cache->tlb_paths[i]);
  init_tlb(cache);
}

int _tlb_lookup_path(const char *path, kv_vfs_table_cache_t *cache) {
  if (!path || !cache) return -1;
  const CacheIndex *ix = index_for(cache, false);
  if (!ix || !ix->complete) return scan_for_path(path, cache);
  const PathKey want = key_of(path);
  for (int index = ix->bucket[want.hash % KV_TLB_SIZE]; index != -1; index = ix->next[index]) {
    const PathKey &k = ix->keys[index];
    const char *p = cache->tlb_paths[index];
    if (!p || k.path != p) return scan_for_path(path, cache);  // the index is out of step
    if (k.hash != want.hash || k.len != want.len || std::strncmp(p, path, kTlbPathCompareLen) != 0) continue;
    const int pos = position_of(index, cache);
    return pos >= 0 ? pos : scan_for_path(path, cache);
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
    CacheIndex *ix = index_for(cache, true);
    if (ix) {
      ix->unlink(index);
      if (cache->tlb_paths[index]) spill_entry(ix, cache->tlb_paths[index], cache->tlb_perms[index]);
    }
    std::free(cache->tlb_paths[index]);
    clear_entry(cache, index);
    cache->tlb_paths[index] = strdup(path);
    if (!cache->tlb_paths[index]) {
      // Without its path the entry never matches: the verdict is simply not cached.
      KV_LOG_DBG(0, "Cannot create path for TLB cache, out of memory\n");
      return;
    }
    if (ix) ix->link(index, key_of(cache->tlb_paths[index]));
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
    spill_forget(path, cache);
    KV_LOG_DBG(4, "%s: did not find path %s\n", __func__, path);
    return;
  }
  const int index = cache->tlb_index_table[pos];
  if (CacheIndex *ix = index_for(cache, false)) ix->unlink(index);
  spill_forget(path, cache);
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
