// The builder's frame: the size pass, the header, pass 2's file handling, the persisted image.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yajl/yajl_parse.h>

#include "kalvor_log.h"
#include "kalvor_mkperm.h"
#include "kalvor_perm_log.h"
#include "kalvor_staging.h"
#include "mkperm_mem_internal.hpp"
#include "perm_map_header.hpp"

namespace {

// Zeroes an image buffer; true when it did so by dropping the pages of a map segment (shared
// memory of its own, page-aligned), which then read as zeros until they are touched. Writing
// 100 MB of zeros and taking a fault per page on the way cost more than the whole rest of the
// kernel's share of a build. Any other buffer is zeroed by hand.
bool drop_pages(void *buf, size_t size) {
  if (madvise(buf, size, MADV_REMOVE) == 0) return true;
  std::memset(buf, 0, size);
  return false;
}

// Text beyond 1199 bytes is cut. The result is an owning string, so its c_str() may be passed to a
// logging call in the same expression but must not be kept after it.
template <typename... Args>
std::string fmt(const char *f, Args... args) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// ---- Size pass ----

struct SizeParse {
  // Borrowed from the caller. The stack of parser states lives in here, not in SizeParse.
  memsummary_t *ms;
  // Set at the first opening brace and not cleared again, so a nested or second object is refused.
  bool seen_object = false;
};

// Exact, case-sensitive match. The length is compared first because the key comes without a
// terminating NUL, and memcmp then stays within both strings.
json_mapsize_states size_key_state(const unsigned char *key, size_t len) {
  for (const mapsize_key_t &k : mapsize_keys)
    if (std::strlen(k.key) == len && std::memcmp(k.key, key, len) == 0) return k.state;
  return SHMMAPSZ_STATE_INVAL;
}

// The state of a key just popped, or -1 when the stack held nothing.
int pop_state(memsummary_t *ms) {
  jsonstack_t *e = kv::mkperm::pop(ms);
  if (!e) return -1;
  // Copied out before recycle takes the element back.
  int st = e->state;
  kv::mkperm::recycle(ms, e);
  return st;
}

// Callbacks return 1 to go on and 0 to make yajl cancel the parse. The stack must be empty here:
// STARTMAP is its bottom entry until the closing brace pops it.
int sz_start_map(void *ctx) {
  auto *p = static_cast<SizeParse *>(ctx);
  // The size file is one flat object.
  if (p->seen_object || p->ms->sth.totalelems != 0) {
    KV_LOG_UTIL(0, "Invalid state %d\n", SHMMAPSZ_STATE_STARTMAP);
    return 0;
  }
  p->seen_object = true;
  return kv::mkperm::push(p->ms, SHMMAPSZ_STATE_STARTMAP, nullptr) ? 1 : 0;
}

// The key's state goes on top of STARTMAP and the value callback pops it, so the stack goes from
// [STARTMAP] to [STARTMAP, VERSION] and back for one pair. Duplicate keys are accepted and the
// last value wins; a key that is absent leaves the zero from calloc.
int sz_map_key(void *ctx, const unsigned char *key, size_t len) {
  auto *p = static_cast<SizeParse *>(ctx);
  jsonstack_t *top = kv::mkperm::top(p->ms);
  json_mapsize_states st = size_key_state(key, len);
  if (!top || top->state != SHMMAPSZ_STATE_STARTMAP || st == SHMMAPSZ_STATE_INVAL) {
    std::string k(reinterpret_cast<const char *>(key), len);
    KV_LOG_UTIL(0, "Invalid state %s state %d\n", k.c_str(), static_cast<int>(st));
    return 0;
  }
  return kv::mkperm::push(p->ms, st, nullptr) ? 1 : 0;
}

int sz_string(void *ctx, const unsigned char *s, size_t len) {
  auto *p = static_cast<SizeParse *>(ctx);
  int st = pop_state(p->ms);
  if (st == SHMMAPSZ_STATE_MAPNAME && len < MAXMAP_NAMELEN) {
    // Clearing the whole array first removes the tail of a longer earlier value. init_shmbe copies
    // the full array into the image, so the bytes behind the text matter too.
    std::memset(p->ms->mapname, 0, sizeof p->ms->mapname);
    std::memcpy(p->ms->mapname, s, len);
    return 1;
  }
  if (st == SHMMAPSZ_STATE_VERSION && len <= MAXMAP_VERSION_NAMELEN) {
    std::memset(p->ms->version, 0, sizeof p->ms->version);
    std::memcpy(p->ms->version, s, len);
    return 1;
  }
  KV_LOG_UTIL(0, "Invalid state %d\n", st);
  return 0;
}

// Gets the number as raw text, so no value passes through a double. The unsigned fields take plain
// digits up to 4294967295; "-1", "1.5" and "1e3" all fail in parse_u32. A failed conversion stores
// 0, but the parse is cancelled with it.
int sz_number(void *ctx, const char *s, size_t len) {
  auto *p = static_cast<SizeParse *>(ctx);
  memsummary_t *ms = p->ms;
  int st = pop_state(ms);
  uint32_t v = 0;
  bool ok = false;
  switch (st) {
    case SHMMAPSZ_STATE_GENERATIONNUM:
      ok = kv::mkperm::parse_u32(s, len, &v);
      ms->generationnum = v;
      break;
    // The one signed 64-bit field: a leading minus is accepted.
    case SHMMAPSZ_STATE_TIMESTAMP: {
      int64_t t = 0;
      ok = kv::mkperm::parse_i64(s, len, &t);
      ms->timestamp = t;
      break;
    }
    case SHMMAPSZ_STATE_TOTALFSELEMS:
      ok = kv::mkperm::parse_u32(s, len, &v);
      ms->total_fselems = v;
      break;
    case SHMMAPSZ_STATE_TOTALACES:
      ok = kv::mkperm::parse_u32(s, len, &v);
      ms->total_aces = v;
      break;
    case SHMMAPSZ_STATE_TOTALNAMELEN:
      ok = kv::mkperm::parse_u32(s, len, &v);
      ms->total_namelen = v;
      break;
    default:
      break;
  }
  if (!ok) KV_LOG_UTIL(0, "Invalid state %d\n", st);
  return ok ? 1 : 0;
}

// STARTMAP must be the last entry, so that the stack is empty again when the object ends.
int sz_end_map(void *ctx) {
  auto *p = static_cast<SizeParse *>(ctx);
  int st = pop_state(p->ms);
  if (st != SHMMAPSZ_STATE_STARTMAP || p->ms->sth.totalelems != 0) {
    KV_LOG_UTIL(0, "Invalid state %d\n", st);
    return 0;
  }
  return 1;
}

// Stands for null, booleans and arrays, none of which the size file may contain.
int sz_reject(void *) {
  KV_LOG_UTIL(0, "Invalid state %d\n", SHMMAPSZ_STATE_INVAL);
  return 0;
}
int sz_reject_bool(void *ctx, int) { return sz_reject(ctx); }

// The order is that of the yajl_callbacks members. Integer and double stay null because yajl sends
// every number to the raw number callback when that one is set.
const yajl_callbacks k_size_callbacks = {
    sz_reject,  sz_reject_bool, nullptr,    nullptr,  sz_number, sz_string,
    sz_start_map, sz_map_key,   sz_end_map, sz_reject, sz_reject,
};

bool is_empty(const char *s) { return !s || !*s; }

bool pwrite_all(int fd, const uint8_t *p, size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, len -= static_cast<size_t>(n), at += n;
  }
  return true;
}

// Writes the image over the file's own pages. Truncating first would free every page of the
// old map only to allocate as many again for the new one, which cost more than a third of the
// kernel's share of a build. No reader may take a half-written file for a map: the old
// signature goes first and the new header, signature included, last; a failure on the way
// leaves a file without a map signature, as a cut-short file used to be.
// Bytes from `used` on are zero in the image and are not read: the file gets a hole there,
// which reads as the same zeros.
bool rewrite_image(int fd, const uint8_t *image, size_t size, size_t used) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  constexpr size_t sig_at = offsetof(kalvor_be_header_t, signature);
  static const uint8_t no_signature[sizeof(uint32_t)] = {};
  if (st.st_size > static_cast<off_t>(sig_at) && !pwrite_all(fd, no_signature, sizeof no_signature, sig_at))
    return false;
  if (!pwrite_all(fd, image + KALVOR_BE_HEADER_SIZE, used - KALVOR_BE_HEADER_SIZE, KALVOR_BE_HEADER_SIZE))
    return false;
  if (st.st_size > static_cast<off_t>(used) && ftruncate(fd, static_cast<off_t>(used)) != 0) return false;
  if (used < size && ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  return pwrite_all(fd, image, KALVOR_BE_HEADER_SIZE, 0);
}

e_membe_shm_err persist_image(const char *path, const void *membuf, size_t size, size_t used);

// 0 when the path names an existing regular file, not through a symbolic link (the files are
// removed after a load); else the errno-like reason.
int regular_file(const char *path, bool *exists) {
  // lstat reports on a link itself, so a symbolic link to a regular file ends as EINVAL below.
  struct stat st {};
  if (lstat(path, &st) != 0) {
    *exists = errno != ENOENT;
    // With an error such as EACCES, *exists is true and the reason is non-zero: the caller then
    // reports a file it cannot use, not a missing one.
    return errno;
  }
  *exists = true;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// Removes path when it is still the regular file (dev, ino) that was read; false with errno set.
bool unlink_if_same(const char *path, uint64_t dev, uint64_t ino) {
  struct stat st {};
  if (lstat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    // lstat succeeded, so errno has to be set by hand for the caller's log line.
    errno = EPERM;
    return false;
  }
  return unlink(path) == 0;
}

// calloc makes all totals 0 and all pointers null. A null perm_map_name_data has a meaning of its
// own: process_permmap then loads the persisted map. Returns null when memory runs out.
memsummary_t *new_summary() {
  auto *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (ms) {
    kalvor_stack_init(&ms->sth);
    oneway_list_init(&ms->free_elems);
  }
  return ms;
}

// Start-up without JSON files: the buffer size is the size of the persisted map file. An existing
// *ms is reused, else one is made; it stays with the caller even when a later check fails.
e_membe_shm_err startup_size(memsummary_t **ms) {
  char *loc = get_permbe_map_location();
  if (!loc) {
    KV_LOG_UTIL(0, "Error getting permbe map location\n");
    log_perm_error("Error getting permbe map location", CONFIG_FILE_ERROR, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_NOMEM;
  }
  struct stat st {};
  if (stat(loc, &st) != 0) {
    KV_LOG_UTIL(0, "Perm map does not exist %s\n", loc);
    log_perm_error(fmt("Perm map location does not exist %s", loc).c_str(), CONFIG_FILE_ERROR, SWEEPER_LOGSEV_FATAL);
    std::free(loc);
    return SHM_MEMBE_ERR_NOCACHE_FILE;
  }
  std::free(loc);
  if (!*ms && !(*ms = new_summary())) return SHM_MEMBE_ERR_NOMEM;
  // The file must hold at least a header, and its size must fit the 32-bit memsize.
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(KALVOR_BE_HEADER_SIZE) || st.st_size > UINT32_MAX) {
    KV_LOG_UTIL(0, "Cannot read permission map\n");
    return SHM_MEMBE_ERR_PERMMAP_RDERR;
  }
  // A data file name left from an earlier request would send process_permmap to the JSON parser
  // instead of the persisted map.
  std::free((*ms)->perm_map_name_data);
  (*ms)->perm_map_name_data = nullptr;
  (*ms)->memsize = static_cast<uint32_t>(st.st_size);
  return SHM_MEMBE_OK;
}

// Feeds a whole file to a parser in chunks; false on a read or parse error (reported on stderr).
bool parse_fd(yajl_handle h, int fd) {
  // One buffer per thread, shared by both passes, so no callback may start another parse on the
  // same thread. yajl itself carries a token that is split between two chunks.
  static thread_local unsigned char buf[KALVOR_JSON_READ_CHUNK];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fputs("error on file read.\n", stderr);
      return false;
    }
    // At end of file yajl_complete_parse makes yajl finish the last token and report a document
    // that stops halfway.
    yajl_status s = n == 0 ? yajl_complete_parse(h) : yajl_parse(h, buf, static_cast<size_t>(n));
    // A callback that returned 0 ends up here too, as a cancelled parse.
    if (s != yajl_status_ok) {
      unsigned char *msg = yajl_get_error(h, 1, buf, n > 0 ? static_cast<size_t>(n) : 0);
      std::fprintf(stderr, "%s", reinterpret_cast<const char *>(msg));
      yajl_free_error(h, msg);
      return false;
    }
    if (n == 0) return true;
  }
}

}  // namespace

namespace kv::mkperm {

// Used by both passes. The descriptor is read from its current position and stays open; closing it
// is the caller's job.
bool parse_json_fd(const yajl_callbacks *cb, void *ctx, int fd) {
  yajl_handle h = yajl_alloc(cb, nullptr, ctx);
  if (!h) return false;
  yajl_config(h, yajl_allow_comments, 1);
  bool ok = parse_fd(h, fd);
  yajl_free(h);
  return ok;
}

}  // namespace kv::mkperm

extern "C" {

const mapsize_key_t mapsize_keys[7] = {
    {"MAPNAME", SHMMAPSZ_STATE_MAPNAME},           {"VERSION", SHMMAPSZ_STATE_VERSION},
    {"GENERATIONNUM", SHMMAPSZ_STATE_GENERATIONNUM}, {"TIMESTAMP", SHMMAPSZ_STATE_TIMESTAMP},
    {"TOTALFSELEMS", SHMMAPSZ_STATE_TOTALFSELEMS},   {"TOTALACES", SHMMAPSZ_STATE_TOTALACES},
    {"TOTALNAMELEN", SHMMAPSZ_STATE_TOTALNAMELEN},
};

// Returns a heap copy that the caller frees, or null when memory runs out.
char *get_permbe_map_location(void) { return strdup(KALVOR_PERMBE_MAP_PATH); }

// Accepts null. The image buffer membuf is not freed here and stays with whoever supplied it.
void free_permbe_summary(memsummary_t *ms) {
  if (!ms) return;
  // Comes before the free list is drained, so that elements recycle puts on that list are freed as
  // well.
  kv::mkperm::clear_stack(ms);
  while (oneway_list_elem_t *e = oneway_list_pop(&ms->free_elems))
    std::free(ONEWAY_LIST_ENTRY(e, jsonstack_t, links));
  std::free(ms->perm_map_name_size);
  std::free(ms->perm_map_name_data);
  std::free(ms);
}

// On entry *ms must be null or a summary that may be freed, since a new request replaces it. Once
// replaced, *ms stays set even when an error is returned, and the caller still has to free it.
e_membe_shm_err get_permbe_shmsize(const char *size_path, const char *data_path, memsummary_t **ms) {
  if (!ms) return SHM_MEMBE_ERR_BADARGS;
  // No paths at all means start-up; exactly one path is an error.
  if (is_empty(size_path) && is_empty(data_path)) return startup_size(ms);
  if (is_empty(size_path) || is_empty(data_path)) {
    KV_LOG_UTIL(0, "perm be size file is blank \n");
    log_perm_error("perm be JSON files are not given", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_BADARGS;
  }
  bool exists = false;
  int why = regular_file(size_path, &exists);
  if (!exists) {
    KV_LOG_UTIL(0, "perm be size file %s is missing \n", size_path);
    log_perm_error("Missing JSON size file", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_NOPERM_SIZE_FILE;
  }
  // A FIFO or device would block or never end: only regular files are read.
  if (why != 0) {
    KV_LOG_UTIL(0, "Cannot open perm size file %s\n", size_path);
    log_perm_error(fmt("Cannot open perm size file %s", size_path).c_str(), MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_BADARGS;
  }
  // The data file is checked before the size file is parsed, so that an incomplete pair is refused
  // early.
  why = regular_file(data_path, &exists);
  if (!exists) {
    KV_LOG_UTIL(0, "perm be data file %s is missing \n", data_path);
    log_perm_error("Missing JSON data file", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_NOPERM_FILE;
  }
  if (why != 0) {
    KV_LOG_UTIL(0, "perm be data file %s is not a regular file \n", data_path);
    log_perm_error("Missing JSON data file", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_NOPERM_FILE;
  }
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
  // keeps the open from hanging on a FIFO.
  int fd = open(size_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    KV_LOG_UTIL(0, "Cannot open perm size file %s\n", size_path);
    log_perm_error(fmt("Cannot open perm size file %s", size_path).c_str(), MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_BADARGS;
  }
  memsummary_t *fresh = new_summary();
  if (!fresh) {
    // Saved first, because the logging calls may change errno.
    int err = errno;
    KV_LOG_UTIL(0, "Cannot allocate mem summary retval %d err %s\n", -1, std::strerror(err));
    log_perm_error(fmt("Cannot allocate mem summary retval %d err %s", -1, std::strerror(err)).c_str(), OUT_OF_MEMORY,
                   SWEEPER_LOGSEV_FATAL);
    close(fd);
    return SHM_MEMBE_ERR_NOMEM;
  }
  // Done after the new summary is allocated, so running out of memory above leaves the caller's
  // old one intact.
  free_permbe_summary(*ms);
  *ms = fresh;
  fresh->perm_map_name_size = strdup(size_path);
  fresh->perm_map_name_data = strdup(data_path);
  if (!fresh->perm_map_name_size || !fresh->perm_map_name_data) {
    int err = errno;
    KV_LOG_UTIL(0, "Cannot allocate mem summary size path retval %d err %s\n", -1, std::strerror(err));
    log_perm_error(fmt("Cannot allocate mem summary size path retval %d err %s", -1, std::strerror(err)).c_str(),
                   OUT_OF_MEMORY, SWEEPER_LOGSEV_FATAL);
    close(fd);
    return SHM_MEMBE_ERR_NOMEM;
  }
  struct stat opened {};
  // Taken from the open descriptor, so it identifies the file that is parsed and not whatever the
  // path names later. process_permmap compares these two values before it removes the size file.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    fresh->size_file_dev = opened.st_dev;
    fresh->size_file_ino = opened.st_ino;
  }
  SizeParse p{fresh};
  bool ok = kv::mkperm::parse_json_fd(&k_size_callbacks, &p, fd);
  close(fd);
  // Must be worked out before clear_stack, which would make a stack with leftovers look finished.
  bool whole = ok && p.seen_object && fresh->sth.totalelems == 0;
  kv::mkperm::clear_stack(fresh);
  if (!whole) return SHM_MEMBE_ERR_NOMEM;
  return estimate_shmbe_size(fresh);
}

e_membe_shm_err estimate_shmbe_size(memsummary_t *ms) {
  if (!ms) return SHM_MEMBE_ERR_BADARGS;
  // Widened to 64 bits so that no product wraps before the limit check. With 2 elements, 3 access
  // entries and 20 name bytes this is 20 + 36 + 120 = 176 bytes plus the header. The factors 12
  // and 60 must cover the per-entry and per-element sizes init_shmbe uses, or its final check
  // refuses the buffer.
  uint64_t size = uint64_t{ms->total_namelen} + 12ull * ms->total_aces + 60ull * ms->total_fselems +
                  KALVOR_BE_HEADER_SIZE;
  if (size > UINT32_MAX) {
    KV_LOG_UTIL(0, "Permission map of %llu bytes is too large\n", static_cast<unsigned long long>(size));
    return SHM_MEMBE_ERR_NOMEM;
  }
  ms->memsize = static_cast<uint32_t>(size);
  return SHM_MEMBE_OK;
}

e_membe_shm_err init_shmbe(memsummary_t *ms) {
  if (!ms || !ms->membuf || ms->memsize < KALVOR_BE_HEADER_SIZE) return SHM_MEMBE_ERR_BADARGS;
  const bool dropped = drop_pages(ms->membuf, ms->memsize);
  auto *h = static_cast<kalvor_be_header_t *>(ms->membuf);
  std::memcpy(h->mapname, ms->mapname, sizeof h->mapname);
  std::memcpy(h->version, ms->version, sizeof h->version);
  h->generationnum = ms->generationnum;
  h->timestamp = ms->timestamp;
  h->total_fselems = ms->total_fselems;
  h->total_aces = ms->total_aces;
  h->total_lists = 0;
  h->fselem_offset = KALVOR_BE_HEADER_SIZE;
  h->fselem_size = KALVOR_FSELEM_SIZE * ms->total_fselems;
  h->nameelem_offset = h->fselem_offset + h->fselem_size;
  h->nameelem_size = KALVOR_NAMEELEM_PER_FSELEM * ms->total_fselems + ms->total_namelen;
  h->acl_offset = h->nameelem_offset + h->nameelem_size;
  h->acl_size = KALVOR_ACL_PER_FSELEM * ms->total_fselems + KALVOR_BEACE_SIZE * ms->total_aces;
  h->list_offset = h->acl_offset + h->acl_size;
  h->list_size = KALVOR_CLIST_PER_FSELEM * ms->total_fselems;
  // The sections must lie inside the buffer (a start-up context has all totals 0).
  if (uint64_t{h->list_offset} + h->list_size > ms->memsize) {
    std::memset(ms->membuf, 0, KALVOR_BE_HEADER_SIZE);
    return SHM_MEMBE_ERR_BADARGS;
  }
  h->signature = KALVOR_BE_HEADER_SIGNATURE;
  // The pages the build fills, mapped in one call (only a speed-up: faults do the same when it
  // fails). The child-list section is reserved at 16 bytes an element but filled at 12 a list
  // and 4 a child, so most of its tail is never written: left alone, it takes no memory in the
  // segment and none in the persisted file.
  if (dropped) madvise(ms->membuf, h->list_offset, MADV_POPULATE_WRITE);
  return SHM_MEMBE_OK;
}

// After a failure the image may be half filled and still carry its signature, so callers must go
// by the return value.
e_membe_shm_err init_permbe_shm(memsummary_t *ms) {
  e_membe_shm_err r = init_shmbe(ms);
  if (r == SHM_MEMBE_OK) r = process_permmap(ms);
  if (r == SHM_MEMBE_OK)
    log_perm_error("Successfully processed permission map", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
  else
    log_perm_error("Failed processing permission map", CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
  return r;
}

e_membe_shm_err process_permmap(memsummary_t *ms) {
  if (!ms || !ms->membuf) return SHM_MEMBE_ERR_BADARGS;
  if (!ms->perm_map_name_data) {
    char *loc = get_permbe_map_location();
    if (!loc) return SHM_MEMBE_ERR_NOMEM;
    e_membe_shm_err r = readperms_from_map(loc, ms->membuf, ms->memsize);
    std::free(loc);
    if (r == SHM_MEMBE_OK)
      log_perm_error("Successfully read the permission map", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    return r;
  }
  kv::mkperm::clear_stack(ms);
  const char *data = ms->perm_map_name_data;
  struct stat st {};
  if (stat(data, &st) != 0 && errno == ENOENT) {
    KV_LOG_UTIL(0, "No such file %s\n", data);
    log_perm_error(fmt("No such file %s", data).c_str(), MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_BADARGS;
  }
  int fd = open(data, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat fst {};
  if (fd >= 0 && (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    KV_LOG_UTIL(0, "cannot open file %s\n", data);
    log_perm_error(fmt("cannot open file %s", data).c_str(), CANNOT_READ_JSON_FILE, SWEEPER_LOGSEV_FATAL);
    return SHM_MEMBE_ERR_BADARGS;
  }
  e_membe_shm_err r = kv::mkperm::parse_permdata_fd(ms, fd);
  close(fd);
  if (r == SHM_MEMBE_OK) {
    char *loc = get_permbe_map_location();
    // Beyond the last child list the builder wrote nothing: the image is zero there.
    const auto *h = static_cast<const kalvor_be_header_t *>(ms->membuf);
    const size_t used = std::min<size_t>(ms->memsize, size_t{h->list_offset} + h->next_free_list);
    r = loc ? persist_image(loc, ms->membuf, ms->memsize, used) : SHM_MEMBE_ERR_NOMEM;
    std::free(loc);
  }
  // A request names the files and root removes them: only a pair that was read as permission
  // files goes, and only the very file that was read (a request naming any other file, or one
  // swapped in since, leaves it alone). A pair that failed stays for the service to replace.
  if (r != SHM_MEMBE_OK) return r;
  if (!unlink_if_same(data, fst.st_dev, fst.st_ino)) {
    int err = errno;
    KV_LOG_UTIL(0, "Could not unlink data file %s errno %d\n", data, err);
    log_perm_error(fmt("Could not unlink data file %s errno %d", data, err).c_str(), CANNOT_UNLINK_JSON_FILES,
                   SWEEPER_LOGSEV_WARN);
  }
  if (ms->perm_map_name_size && !unlink_if_same(ms->perm_map_name_size, ms->size_file_dev, ms->size_file_ino)) {
    int err = errno;
    KV_LOG_UTIL(0, "Could not unlink size file %s errno %d\n", ms->perm_map_name_size, err);
    log_perm_error(fmt("Could not unlink size file %s errno %d", ms->perm_map_name_size, err).c_str(),
                   CANNOT_UNLINK_JSON_FILES, SWEEPER_LOGSEV_WARN);
  }
  return r;
}

e_membe_shm_err persist_perm_map(const char *path, const void *membuf, size_t size) {
  return persist_image(path, membuf, size, size);
}

}  // extern "C"

namespace {

e_membe_shm_err persist_image(const char *path, const void *membuf, size_t size, size_t used) {
  if (is_empty(path)) {
    KV_LOG_UTIL(0, "Null perm map file\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (!membuf || size == 0) {
    KV_LOG_UTIL(0, "Empty buffer\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (size < KALVOR_BE_HEADER_SIZE ||
      static_cast<const kalvor_be_header_t *>(membuf)->signature != KALVOR_BE_HEADER_SIGNATURE) {
    KV_LOG_UTIL(0, "Invalid or uninitialized buffer\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  // Root only: the map lays out who may see what.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (used < KALVOR_BE_HEADER_SIZE || used > size) used = size;
  if (fd < 0 || !rewrite_image(fd, static_cast<const uint8_t *>(membuf), size, used)) {
    KV_LOG_UTIL(0, "Cannot persist permission map\n");
    if (fd >= 0) close(fd);
    return SHM_MEMBE_ERR_PERMMAP_WRERR;
  }
  if (close(fd) != 0) {
    KV_LOG_UTIL(0, "Cannot persist permission map\n");
    return SHM_MEMBE_ERR_PERMMAP_WRERR;
  }
  return SHM_MEMBE_OK;
}

}  // namespace

extern "C" {

// Fills membuf from a persisted image. The file may be smaller than the buffer, in which case the
// rest stays zero.
e_membe_shm_err readperms_from_map(const char *path, void *membuf, size_t size) {
  if (is_empty(path)) {
    KV_LOG_UTIL(0, "Null perm map file\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (!membuf || size == 0) {
    KV_LOG_UTIL(0, "Empty buffer\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    KV_LOG_UTIL(0, "perm map fille %s does not exist\n", path);
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (static_cast<uint64_t>(st.st_size) > size) {
    KV_LOG_UTIL(0, "perm map file %s larger than buffer size %d\n", path, static_cast<int>(size));
    return SHM_MEMBE_ERR_PERMMAP_BUFFER2SMALL;
  }
  // The old content is gone from here on, even when the load fails later; the checks above leave
  // it untouched.
  std::memset(membuf, 0, size);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  bool ok = fd >= 0;
  while (ok && got < want) {
    ssize_t n = read(fd, static_cast<char *>(membuf) + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 before want is reached means the file shrank after stat, which is treated as a
    // read error.
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    KV_LOG_UTIL(0, "Cannot read permission map\n");
    return SHM_MEMBE_ERR_PERMMAP_RDERR;
  }
  uint32_t sig = 0;
  if (got >= KALVOR_BE_HEADER_SIZE) sig = static_cast<const kalvor_be_header_t *>(membuf)->signature;
  if (sig != KALVOR_BE_HEADER_SIGNATURE) {
    KV_LOG_UTIL(0, "Invalid buffer %0x\n", sig);
    return SHM_MEMBE_ERR_PERMMAP_RDERR;
  }
  // A cut or damaged file can keep its signature: its sections must fit what was read.
  kalvor_be_header_t h;
  std::memcpy(&h, membuf, sizeof h);
  // Returns null when all conditions hold, else the text of the one that failed. It is given the
  // bytes read, not the buffer size: with 1000 bytes read into a 4096-byte buffer, a section
  // ending at 1200 is damage.
  if (const char *why = kv::permmap::header_fits(h, got)) {
    KV_LOG_UTIL(0, "perm map file %s is damaged: %s does not hold for its %zu bytes\n", path, why, got);
    return SHM_MEMBE_ERR_PERMMAP_RDERR;
  }
  return SHM_MEMBE_OK;
}

}  // extern "C"
