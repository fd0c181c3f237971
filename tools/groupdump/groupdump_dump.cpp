#include "groupdump_dump.hpp"

#include <cstring>

#include "kalvor_grouplist.h"

void groupdump_dump(const void *map, uint32_t size, FILE *out, FILE *err) {
  kalvor_grouplist_header_t h;
  if (kv_grouplist_header(map, size, &h) != KV_GL_OK) {
    std::fprintf(err, "map too short, bail\n");
    return;
  }
  std::fprintf(out, "%u reserved groups\n", h.rnum);
  // A zero last byte bounds every name printed below.
  if (static_cast<const uint8_t *>(map)[size - 1] != 0) {
    std::fprintf(err, "map must end with zero byte, bail\n");
    return;
  }
  if (kv_grouplist_reserved_table(size, &h) != KV_GL_OK) {
    std::fprintf(err, "reserved group table beyond map, bail\n");
    return;
  }
  for (uint32_t i = 0; i < h.rnum; ++i) {
    kv_grouplist_reserved_t r;
    if (kv_grouplist_reserved_item(map, size, &h, i, &r) != KV_GL_OK) {
      std::fprintf(err, "reserved item %u name beyond map, bail\n", i);
      return;
    }
    std::fprintf(out, "  '%.*s': %u\n", static_cast<int>(r.name_len), r.name, r.gid);
  }
  std::fprintf(out, "%u users\n", h.unum);
  if (kv_grouplist_user_table(size, &h) != KV_GL_OK) {
    std::fprintf(err, "user table beyond map, bail\n");
    return;
  }
  for (uint32_t i = 0; i < h.unum; ++i) {
    kv_grouplist_user_t u;
    switch (kv_grouplist_user_item(map, size, &h, i, &u)) {
      case KV_GL_OK:
        break;
      case KV_GL_GIDS_BEYOND:
        std::fprintf(err, "group item %u name beyond map, bail\n", i);
        return;
      default:
        std::fprintf(err, "user item %u name beyond map, bail\n", i);
        return;
    }
    std::fprintf(out, "  '%.*s':", static_cast<int>(strnlen(u.name, u.name_avail)), u.name);
    for (uint32_t j = 0; j < u.glen; ++j) std::fprintf(out, " %u", kv_grouplist_gid(&u, j));
    std::fprintf(out, "\n");
  }
}
