/*
 * Prints a mapped group list as text in file order: header count, reserved groups, then users with
 * their gids. Each table is checked against the map size before its items are fetched, and each
 * item is checked again as it is fetched. The first failed check ends the dump with a message on
 * `err`, so `out` may already hold a valid first part.
 */
#include "groupdump_dump.hpp"

#include <cstring>

#include "kalvor_grouplist.h"

namespace {

// A name from the file: control characters and other bytes that do not print are escaped, so a
// hostile file cannot drive the terminal.
void print_name(FILE *out, const char *name, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // The backslash is escaped too, as \x5c, so a literal "\x41" in a name cannot be mistaken for
    // an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\')
      std::fputc(c, out);
    else
      std::fprintf(out, "\\x%02x", c);
  }
}

}  // namespace

bool groupdump_dump(const void *map, uint32_t size, FILE *out, FILE *err) {
  kalvor_grouplist_header_t h;
  if (kv_grouplist_header(map, size, &h) != KV_GL_OK) {
    std::fprintf(err, "map too short, bail\n");
    return false;
  }
  std::fprintf(out, "%u reserved groups\n", h.rnum);
  // A zero last byte bounds every name printed below.
  if (static_cast<const uint8_t *>(map)[size - 1] != 0) {
    std::fprintf(err, "map must end with zero byte, bail\n");
    return false;
  }
  if (kv_grouplist_reserved_table(size, &h) != KV_GL_OK) {
    std::fprintf(err, "reserved group table beyond map, bail\n");
    return false;
  }
  for (uint32_t i = 0; i < h.rnum; ++i) {
    kv_grouplist_reserved_t r;
    if (kv_grouplist_reserved_item(map, size, &h, i, &r) != KV_GL_OK) {
      std::fprintf(err, "reserved item %u name beyond map, bail\n", i);
      return false;
    }
    std::fprintf(out, "  '");
    print_name(out, r.name, r.name_len);
    std::fprintf(out, "': %u\n", r.gid);
  }
  // Printed before the table check, so the claimed count is visible even when the table does not
  // fit.
  std::fprintf(out, "%u users\n", h.unum);
  if (kv_grouplist_user_table(size, &h) != KV_GL_OK) {
    std::fprintf(err, "user table beyond map, bail\n");
    return false;
  }
  for (uint32_t i = 0; i < h.unum; ++i) {
    kv_grouplist_user_t u;
    switch (kv_grouplist_user_item(map, size, &h, i, &u)) {
      case KV_GL_OK:
        break;
      case KV_GL_GIDS_BEYOND:
        std::fprintf(err, "group item %u name beyond map, bail\n", i);
        return false;
      default:
        std::fprintf(err, "user item %u name beyond map, bail\n", i);
        return false;
    }
    std::fprintf(out, "  '");
    // A user item gives only the bytes available from the name on, not its length, so the scan for
    // the terminator is capped there.
    print_name(out, u.name, strnlen(u.name, u.name_avail));
    std::fprintf(out, "':");
    for (uint32_t j = 0; j < u.glen; ++j) std::fprintf(out, " %u", kv_grouplist_gid(&u, j));
    std::fprintf(out, "\n");
  }
  return true;
}
