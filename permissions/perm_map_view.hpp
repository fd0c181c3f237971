// Checked reading of a permission-map image: every record is returned only when it lies wholly
// inside its section and carries its signature, whatever offsets the image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kalvor_perm_map.h"

namespace kv::pm {

// Size recorded for an image (kv_perm_map_register), or 0 when unknown.
size_t registered_size(const void *membuf);

class View {
 public:
  // False when the header's signature or section geometry is wrong, or when the sections reach
  // beyond the image's recorded size.
  bool open(const void *membuf) {
    base_ = static_cast<const uint8_t *>(membuf);
    if (!base_) return false;
    size_t known = registered_size(membuf);
    if (known != 0 && known < KALVOR_BE_HEADER_SIZE) return false;
    kalvor_be_header_t h;
    std::memcpy(&h, base_, sizeof h);
    if (h.signature != KALVOR_BE_HEADER_SIGNATURE) return false;
    // The sections follow the header and each other without gaps.
    uint64_t end = KALVOR_BE_HEADER_SIZE;
    if (h.fselem_offset != end) return false;
    end += h.fselem_size;
    if (h.nameelem_offset != end) return false;
    end += h.nameelem_size;
    if (h.acl_offset != end) return false;
    end += h.acl_size;
    if (h.list_offset != end) return false;
    end += h.list_size;
    if (end > UINT32_MAX || (known != 0 && end > known)) return false;
    fs_ = base_ + h.fselem_offset;
    fs_size_ = h.fselem_size;
    names_ = base_ + h.nameelem_offset;
    names_size_ = h.nameelem_size;
    acls_ = base_ + h.acl_offset;
    acls_size_ = h.acl_size;
    lists_ = base_ + h.list_offset;
    lists_size_ = h.list_size;
    return true;
  }

  uint32_t fselem_size() const { return fs_size_; }
  uint32_t element_count() const { return fs_size_ / KALVOR_FSELEM_SIZE; }

  const fs_elem_t *elem(uint32_t off) const {
    if (off % KALVOR_FSELEM_SIZE != 0 || uint64_t{off} + KALVOR_FSELEM_SIZE > fs_size_) return nullptr;
    auto *e = reinterpret_cast<const fs_elem_t *>(fs_ + off);
    return e->signature == FSELEMSIG ? e : nullptr;
  }

  // The name's bytes and its terminating zero lie inside the section.
  const name_elem_t *name(uint32_t off) const {
    if (uint64_t{off} + KALVOR_NAMEELEM_HEAD_SIZE > names_size_) return nullptr;
    auto *n = reinterpret_cast<const name_elem_t *>(names_ + off);
    if (n->signature != NAMESIG) return nullptr;
    if (uint64_t{off} + KALVOR_NAMEELEM_HEAD_SIZE + n->name_len + 1 > names_size_) return nullptr;
    return n;
  }

  const beacl_t *acl(uint32_t off) const {
    if (uint64_t{off} + KALVOR_BEACL_HEAD_SIZE > acls_size_) return nullptr;
    auto *a = reinterpret_cast<const beacl_t *>(acls_ + off);
    if (a->signature != ACLSIG) return nullptr;
    if (uint64_t{off} + KALVOR_BEACL_HEAD_SIZE + uint64_t{a->num_aces} * KALVOR_BEACE_SIZE > acls_size_) return nullptr;
    return a;
  }

  const child_list_t *clist(uint32_t off) const {
    if (uint64_t{off} + KALVOR_CLIST_HEAD_SIZE > lists_size_) return nullptr;
    auto *c = reinterpret_cast<const child_list_t *>(lists_ + off);
    if (c->signature != LISTSIG) return nullptr;
    if (uint64_t{off} + KALVOR_CLIST_HEAD_SIZE + uint64_t{c->num_children} * 4 > lists_size_) return nullptr;
    return c;
  }

  // Slots of a checked list that hold children: the filled ones, never more than announced.
  static uint32_t filled(const child_list_t *c) {
    return c->next_index < c->num_children ? c->next_index : c->num_children;
  }

 private:
  const uint8_t *base_ = nullptr;
  const uint8_t *fs_ = nullptr, *names_ = nullptr, *acls_ = nullptr, *lists_ = nullptr;
  uint32_t fs_size_ = 0, names_size_ = 0, acls_size_ = 0, lists_size_ = 0;
};

}  // namespace kv::pm
