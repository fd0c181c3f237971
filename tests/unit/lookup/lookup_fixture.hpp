// Fixture trees and helpers shared by the lookup tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "kalvor_manage_perms.h"
#include "perm_image_writer.hpp"

namespace lookup_test {

using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;

// Ä = C3 84, ä = C3 A4, Ö = C3 96, ö = C3 B6, Ü = C3 9C, ü = C3 BC.
inline kvfix::Node sample_tree() {
  return dir("/", {group(100, 1)},
             {
                 dir("Docs", {user(1000, 7), group(200, 3), user(1001, 1), group(201, 8)},
                     {
                         leaf("report.txt", {user(1002, 3)}),
                         dir("Sub", {}, {leaf("deep.txt")}),
                         leaf("Empty"),  // a folder announced with no children
                     }),
                 dir("\xc3\x84pfel", {user(1, 1)},
                     {
                         leaf("\xc3\x96l.txt", {user(2, 1)}),
                         leaf("\xc3\x9cl.txt", {user(3, 1)}),  // same hash and length as Öl.txt
                     }),
                 dir("NoAcl", {}, {leaf("x")}),
             });
}

// An image in a buffer of exactly its size, recorded so that lookups are bounded by it.
struct Mapped {
  explicit Mapped(std::vector<uint8_t> b) : bytes(std::move(b)) { kv_perm_map_register(bytes.data(), bytes.size()); }
  ~Mapped() { kv_perm_map_unregister(bytes.data()); }
  Mapped(const Mapped &) = delete;
  Mapped &operator=(const Mapped &) = delete;
  const void *map() const { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

struct LookupResult {
  int rc = -1;
  uint32_t offset = 0;
};

// Splits as the enforcer does (length plus the terminating zero) and looks the path up.
inline LookupResult lookup(const void *map, const std::string &path) {
  path_array_t *pa = nullptr;
  LookupResult r;
  if (!get_path_elem_smb4(path.c_str(), path.size() + 1, &pa)) return r;
  r.rc = find_fselem_fromname(map, pa, &r.offset);
  cleanup_path_array_smb4(&pa);
  return r;
}

struct AceView {
  uint32_t ace_type;
  e_ace_type trustee_type;
  uint32_t trustee;
  uint32_t mask;
  bool operator==(const AceView &) const = default;
};

inline std::vector<AceView> entries(const kalvor_acl_t *acl) {
  std::vector<AceView> out;
  for (const kalvor_ace_t *a = kalvor_acl_first(acl); a; a = kalvor_ace_next(a))
    out.push_back({a->ace_type, a->trustee_type, a->trustee, a->perm_mask});
  return out;
}

inline void release(kalvor_acl_t *&acl) {
  free_kalvor_acl(acl);
  std::free(acl);
  acl = nullptr;
}

}  // namespace lookup_test
