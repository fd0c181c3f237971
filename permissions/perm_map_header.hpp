// The header checks every reader of a map image from a file makes before trusting it.
#pragma once

#include <cstdint>

#include "kalvor_perm_map.h"

namespace kv::permmap {

// nullptr when the header's sizes fit an image of `bytes` bytes; else the failed condition.
inline const char *header_fits(const kalvor_be_header_t &h, uint64_t bytes) {
  if (h.signature != KALVOR_BE_HEADER_SIGNATURE) return "signature";
  if (h.next_free_nameelem > h.nameelem_size) return "next_free_nameelem <= nameelem_size";
  if (h.next_free_acl > h.acl_size) return "next_free_acl <= acl_size";
  if (h.next_free_list > h.list_size) return "next_free_list <= list_size";
  if (uint64_t{h.total_fselems} * KALVOR_FSELEM_SIZE > h.fselem_size) return "total_fselems fit fselem_size";
  const uint64_t size = uint64_t{KALVOR_BE_HEADER_SIZE} + h.fselem_size + h.nameelem_size + h.acl_size + h.list_size;
  if (size > bytes) return "map size <= file size";
  const struct {
    uint32_t offset, size;
  } sections[] = {{h.fselem_offset, h.fselem_size},
                  {h.nameelem_offset, h.nameelem_size},
                  {h.acl_offset, h.acl_size},
                  {h.list_offset, h.list_size}};
  for (const auto &s : sections) {
    if (s.offset < KALVOR_BE_HEADER_SIZE) return "section offset after the header";
    if (uint64_t{s.offset} + s.size > size) return "section offset + size <= map size";
  }
  return nullptr;
}

}  // namespace kv::permmap
