// The flush mark and record walking: what a flush leaves for recovery after a crash to read.
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "staging_internal.hpp"

namespace {
constexpr char k_temp_prefix[] = "kvtemp";
constexpr size_t k_suffix_len = 6;

// The mkstemp suffix of a "…/kvtempXXXXXX" name, or nullptr.
const char *suffix_of(const char *tmpname) {
  const char *base = std::strrchr(tmpname, '/');
  base = base ? base + 1 : tmpname;
  if (std::strncmp(base, k_temp_prefix, sizeof k_temp_prefix - 1) != 0) return nullptr;
  base += sizeof k_temp_prefix - 1;
  return std::strlen(base) == k_suffix_len ? base : nullptr;
}
}  // namespace

namespace kv::staging {

// Copies the six suffix characters into the first bytes of the field in memory order and leaves
// the rest zero: "/d/kvtempAb12Cd" stores A, b, 1, 2, C, d. A name of another form stores 0, which
// reads back as no mark.
void set_flush_mark(staging_buffer_t *buf, const char *tmpname) {
  const char *suffix = suffix_of(tmpname);
  uint64_t mark = 0;
  if (suffix) std::memcpy(&mark, suffix, k_suffix_len);
  buf->last_flush_time = mark;
}

void clear_flush_mark(staging_buffer_t *buf, const char *tmpname) {
  const char *suffix = suffix_of(tmpname);
  // Only the mark naming this very file is cleared, so one left by a different flush survives.
  if (suffix && flush_mark_name(buf) == std::string(k_temp_prefix) + suffix) buf->last_flush_time = 0;
}

std::string flush_mark_name(const staging_buffer_t *buf) {
  char chars[sizeof buf->last_flush_time];
  std::memcpy(chars, &buf->last_flush_time, sizeof chars);
  for (size_t i = 0; i < sizeof chars; ++i) {
    bool want_char = i < k_suffix_len;
    // Six letters or digits, then zeros, or there is no name: a mark of 0 fails at the first byte.
    // This also keeps '/' and '.' out of the path drop_dead_flush builds.
    if (want_char != (std::isalnum(static_cast<unsigned char>(chars[i])) != 0)) return {};
    if (!want_char && chars[i] != 0) return {};
  }
  return std::string(k_temp_prefix) + std::string(chars, k_suffix_len);
}

void drop_dead_flush(staging_buffer_t *buf, const char *dir) {
  std::string name = flush_mark_name(buf);
  // Cleared before the early returns, so the mark is gone even when the file is missing or still
  // locked.
  buf->last_flush_time = 0;
  if (name.empty()) return;
  std::string path = std::string(dir) + "/" + name;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from blocking the
  // open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Its writer died holding the semaphore (else the mark would be gone); its lock went with it.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    unlink(path.c_str());
    KV_LOG_UTIL(0, "removed %s of a flush that did not finish; the segment still holds its records\n", path.c_str());
  }
  close(fd);
}

size_t whole_records(const unsigned char *data, size_t len, uint32_t *count) {
  size_t off = 0;
  uint32_t n = 0;
  while (len - off >= KV_STAGING_REC_HDR_SIZE) {
    staging_data_t head;
    // Records follow each other without padding, so the header is copied out rather than read in
    // place at a possibly unaligned address.
    std::memcpy(&head, data + off, sizeof head);
    // Compared with the bytes left, not added to off, so a huge size cannot wrap: with 100 bytes
    // behind the header, 100 passes and 101 ends the walk.
    if (head.sig != KV_STAGING_SIG || head.size > len - off - KV_STAGING_REC_HDR_SIZE) break;
    off += KV_STAGING_REC_HDR_SIZE + head.size;
    ++n;
  }
  if (count) *count = n;
  return off;
}

}  // namespace kv::staging
