// Reader of the group-list file. The file comes from outside this process and may be truncated,
// stale or hostile, so every offset and count is checked against the mapped size in 64-bit
// arithmetic before a byte is touched, and names are only read inside the mapping.
#include "kalvor_grouplist.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Looks up group ids in a binary file of little-endian 32-bit words. Four header words give the
// offset and count of two tables: 8-byte reserved entries (name offset, gid) and 16-byte user
// entries (name offset, name length, gid array offset, gid count). kalvor_mapfile() yields the
// mapping and its size, both of which go to kalvor_reserved_gid() or kalvor_getgrouplist() and
// finally to kalvor_unmap(). The two lookups scan their table from the start through the
// kv_grouplist_* functions, which check an entry before filling the caller's struct. The debug
// stream is the one piece of state kept between calls.
FILE *g_debug_stream = stderr;
bool g_debug_stream_set = false;

// The flag tells a stream never set, which means stderr, from one set to NULL, which silences
// debug_printf().
FILE *debug_stream() { return g_debug_stream_set ? g_debug_stream : stderr; }

// Reading byte by byte works at unaligned offsets and on any host byte order: 78 56 34 12 gives
// 0x12345678.
uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const uint8_t *bytes(const void *map) { return static_cast<const uint8_t *>(map); }

// [offs, offs + len) lies inside a mapping of `size` bytes.
bool inside(uint64_t offs, uint64_t len, uint32_t size) { return offs <= size && len <= size - offs; }

// Independent of the locale; bytes outside A-Z come back unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const char *a, const char *b, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A stored name matches only when it is complete (terminated inside the file) and equal to the
// requested one apart from ASCII case.
bool reserved_name_matches(const kv_grouplist_reserved_t &r, const char *want, size_t want_len) {
  // The length test comes first, so equal_nocase() never reads past the end of either name.
  return r.name_terminated && r.name_len == want_len && equal_nocase(r.name, want, want_len);
}

bool user_name_matches(const kv_grouplist_user_t &u, const char *want, size_t want_len) {
  // nlen comes from the file and may span a zero byte, but such a name cannot match, since the
  // requested one has none within want_len.
  return u.name_terminated && u.nlen == want_len && equal_nocase(u.name, want, want_len);
}

}  // namespace

extern "C" {

void debug_printf_set_stream(FILE *stream) {
  g_debug_stream = stream;
  g_debug_stream_set = true;
}

KV_API void debug_printf(const char *fmt, ...) {
  FILE *out = debug_stream();
  if (!out) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
}

// Copies the header words without judging them; the table and item functions check them against
// the size. On failure *out is left untouched.
kv_grouplist_check_t kv_grouplist_header(const void *map, uint32_t size, kalvor_grouplist_header_t *out) {
  if (!map || size < KALVOR_GROUPLIST_MIN_SIZE) return KV_GL_TOO_SHORT;
  const uint8_t *b = bytes(map);
  out->roffs = load_le32(b + 0);
  out->rnum = load_le32(b + 4);
  out->uoffs = load_le32(b + 8);
  out->unum = load_le32(b + 12);
  return KV_GL_OK;
}

kv_grouplist_check_t kv_grouplist_reserved_table(uint32_t size, const kalvor_grouplist_header_t *h) {
  // The product needs 64 bits: an rnum of 0x20000000 gives 2^32 bytes, which would wrap to 0 in 32
  // bits and pass.
  return inside(h->roffs, uint64_t{8} * h->rnum, size) ? KV_GL_OK : KV_GL_TABLE_BEYOND;
}

kv_grouplist_check_t kv_grouplist_user_table(uint32_t size, const kalvor_grouplist_header_t *h) {
  return inside(h->uoffs, uint64_t{16} * h->unum, size) ? KV_GL_OK : KV_GL_TABLE_BEYOND;
}

// Repeats the bounds checks for its own entry, so it does not rely on
// kv_grouplist_reserved_table() having been called. out->name points into the mapping and is valid
// only until the unmap.
kv_grouplist_check_t kv_grouplist_reserved_item(const void *map, uint32_t size, const kalvor_grouplist_header_t *h,
                                                uint32_t i, kv_grouplist_reserved_t *out) {
  if (!map || size < KALVOR_GROUPLIST_MIN_SIZE) return KV_GL_TOO_SHORT;
  if (i >= h->rnum) return KV_GL_TABLE_BEYOND;
  const uint64_t at = uint64_t{h->roffs} + uint64_t{8} * i;
  if (!inside(at, 8, size)) return KV_GL_TABLE_BEYOND;
  const uint8_t *b = bytes(map);
  const uint32_t noffs = load_le32(b + at);
  if (noffs >= size) return KV_GL_NAME_BEYOND;
  const char *name = reinterpret_cast<const char *>(b + noffs);
  const size_t avail = size - noffs;
  // The search stops at the end of the mapping. With no zero byte found, name_len covers the rest
  // of the file and name_terminated is false, so the entry is returned but cannot match.
  const void *zero = std::memchr(name, 0, avail);
  out->name = name;
  out->name_len = zero ? static_cast<size_t>(static_cast<const char *>(zero) - name) : avail;
  out->name_terminated = zero != nullptr;
  out->gid = load_le32(b + at + 4);
  return KV_GL_OK;
}

// Unlike a reserved entry, a user entry carries its name length, so no search for the terminator
// is needed. The name and gids pointers refer into the mapping, and *out is filled only after the
// checks pass.
kv_grouplist_check_t kv_grouplist_user_item(const void *map, uint32_t size, const kalvor_grouplist_header_t *h,
                                            uint32_t i, kv_grouplist_user_t *out) {
  if (!map || size < KALVOR_GROUPLIST_MIN_SIZE) return KV_GL_TOO_SHORT;
  if (i >= h->unum) return KV_GL_TABLE_BEYOND;
  const uint64_t at = uint64_t{h->uoffs} + uint64_t{16} * i;
  if (!inside(at, 16, size)) return KV_GL_TABLE_BEYOND;
  const uint8_t *b = bytes(map);
  const uint32_t noffs = load_le32(b + at);
  const uint32_t nlen = load_le32(b + at + 4);
  const uint32_t goffs = load_le32(b + at + 8);
  const uint32_t glen = load_le32(b + at + 12);
  // The name and the byte after it (its terminator) must both be inside.
  if (noffs >= size || uint64_t{noffs} + nlen >= size) return KV_GL_NAME_BEYOND;
  // An empty list passes even when goffs equals size, since no byte of it is read.
  if (!inside(goffs, uint64_t{4} * glen, size)) return KV_GL_GIDS_BEYOND;
  out->name = reinterpret_cast<const char *>(b + noffs);
  out->nlen = nlen;
  out->name_terminated = b[uint64_t{noffs} + nlen] == 0;
  out->name_avail = size - noffs;
  out->gids = b + goffs;
  out->goffs = goffs;
  out->glen = glen;
  return KV_GL_OK;
}

// Does no range check: j must be below user->glen, and the mapping must still exist.
uint32_t kv_grouplist_gid(const kv_grouplist_user_t *user, uint32_t j) { return load_le32(user->gids + uint64_t{4} * j); }

KV_API void *kalvor_mapfile(const char *path, uint32_t *size) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return nullptr;
  // This first check on the path gives the specific messages; the one after the open is the one
  // that counts for the mapping.
  if (st.st_size < static_cast<off_t>(KALVOR_GROUPLIST_MIN_SIZE)) {
    debug_printf("File too short\n");
    return nullptr;
  }
  if (st.st_size % KALVOR_GROUPLIST_ALIGN != 0) {
    debug_printf("File not aligned\n");
    return nullptr;
  }
  // Never blocks on the open: a FIFO swapped in after the stat is refused below.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    debug_printf("Failed to open %s: %s\n", path, std::strerror(errno));
    return nullptr;
  }
  // Check again on the open file: the path may have been replaced since the stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(KALVOR_GROUPLIST_MIN_SIZE) ||
      st.st_size % KALVOR_GROUPLIST_ALIGN != 0) {
    debug_printf("File changed while opening %s\n", path);
    ::close(fd);
    return nullptr;
  }
  // Offsets are 32-bit and so is the size the callers keep.
  if (st.st_size > static_cast<off_t>(UINT32_MAX)) {
    debug_printf("File too large\n");
    ::close(fd);
    return nullptr;
  }
  // The mapping stays valid after the descriptor is closed.
  void *map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  // close() may change errno, so the mmap() result is saved for the message.
  int saved = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    debug_printf("Failed to mmap %s: %s\n", path, std::strerror(saved));
    if (size) *size = 0;
    return nullptr;
  }
  // The cast loses nothing because larger files were refused above. Failures before the mmap()
  // leave *size as the caller had it.
  if (size) *size = static_cast<uint32_t>(st.st_size);
  return map;
}

// size must be the value kalvor_mapfile() stored, so that the whole mapping is released.
KV_API void kalvor_unmap(void *map, uint32_t size) {
  if (!map) return;
  if (::munmap(map, size) != 0) debug_printf("unmapping group map %s\n", std::strerror(errno));
}

// Returns 0 when the name is absent as well as when a check fails; only the debug output tells
// these apart. If a name occurs twice, the first entry wins.
KV_API gid_t kalvor_reserved_gid(const void *map, uint32_t size, const char *name) {
  kalvor_grouplist_header_t h;
  if (kv_grouplist_header(map, size, &h) != KV_GL_OK) {
    debug_printf("map too short, bail\n");
    return 0;
  }
  if (!name) return 0;
  // The whole table must fit before the search starts, so a bad count fails the lookup even if the
  // wanted entry comes early.
  if (kv_grouplist_reserved_table(size, &h) != KV_GL_OK) {
    debug_printf("reserved group table beyond map, bail\n");
    return 0;
  }
  const size_t want_len = std::strlen(name);
  for (uint32_t i = 0; i < h.rnum; ++i) {
    kv_grouplist_reserved_t r;
    if (kv_grouplist_reserved_item(map, size, &h, i, &r) != KV_GL_OK) {
      debug_printf("reserved group item %u beyond map, bail\n", i);
      return 0;
    }
    if (reserved_name_matches(r, name, want_len)) return r.gid;
  }
  return 0;
}

// Returns an array from calloc() that the caller must free(). NULL comes with a count of 0 and
// means an unknown user, a damaged entry or no memory.
KV_API gid_t *kalvor_getgrouplist(const void *map, uint32_t size, const char *user, int *count) {
  static_assert(sizeof(gid_t) == sizeof(uint32_t), "group ids are 32-bit");
  int dummy;
  // Lets the rest of the function write the count without testing for NULL.
  if (!count) count = &dummy;
  *count = 0;
  kalvor_grouplist_header_t h;
  if (kv_grouplist_header(map, size, &h) != KV_GL_OK) {
    debug_printf("map too short, bail\n");
    return nullptr;
  }
  if (!user || h.unum == 0) return nullptr;
  const size_t want_len = std::strlen(user);
  // Entries are checked only as far as the search goes.
  for (uint32_t i = 0; i < h.unum; ++i) {
    kv_grouplist_user_t u;
    // A damaged entry ends the search instead of being skipped, so users listed after it are not
    // found.
    switch (kv_grouplist_user_item(map, size, &h, i, &u)) {
      case KV_GL_OK:
        break;
      case KV_GL_NAME_BEYOND:
        debug_printf("user item %u name beyond map, bail\n", i);
        return nullptr;
      case KV_GL_GIDS_BEYOND:
        debug_printf("group item %u name beyond map, bail\n", i);
        return nullptr;
      default:
        debug_printf("user table beyond map, bail\n");
        return nullptr;
    }
    if (!user_name_matches(u, user, want_len)) continue;
    // At least one element, so that a user without groups is told apart from a missing one.
    gid_t *gids = static_cast<gid_t *>(std::calloc(u.glen ? u.glen : 1, sizeof(gid_t)));
    if (!gids) {
      debug_printf("Cannot allocate %u group ids\n", u.glen);
      return nullptr;
    }
    debug_printf("New gid list begins for user %s = 0x%x\n", user, u.goffs);
    // The item check keeps 4 * glen within a 32-bit size, so glen is below 2^30 and fits the int
    // casts here and for *count.
    for (uint32_t j = 0; j < u.glen; ++j) {
      gids[j] = kv_grouplist_gid(&u, j);
      debug_printf("gid[%d] = %u\t", static_cast<int>(j), gids[j]);
    }
    debug_printf("\nEnd of Gid List\n");
    *count = static_cast<int>(u.glen);
    // The ids are copies in host byte order, so they outlive the mapping.
    return gids;
  }
  return nullptr;
}

}  // extern "C"
