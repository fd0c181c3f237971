#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalvor_manage_perms.h"
#include "permdump.hpp"

namespace kv::permdump {
namespace {

bool is_root_component(const path_elems_t *pe) { return pe->index == 0 && pe->len == 1 && pe->name_elem[0] == '/'; }

int not_found(int rc) {
  std::printf("Cannot find path in permission map %d\n", rc);
  return 1;
}

// The library's lookup, one component more at a time over the components matched so far, so
// that names compare exactly as the enforcer compares them. A component that does not lead
// anywhere is dropped and the next one is tried among the same children.
int skipping_lookup(const void *image, const path_array_t *pa, uint32_t *offset) {
  std::vector<path_elems_t *> matched;
  uint32_t off = 0;
  int result = SHM_MEMBE_OK_NAMEREMAPPED;  // "/" alone names the root
  for (uint32_t i = 0; i < pa->num_elems; ++i) {
    if (is_root_component(pa->elems[i])) continue;
    matched.push_back(pa->elems[i]);
    path_array_t probe{static_cast<uint32_t>(matched.size()), matched.data()};
    uint32_t found = 0;
    int rc = find_fselem_fromname(image, &probe, &found);
    if (rc == SHM_MEMBE_OK) {
      off = found;
      result = SHM_MEMBE_OK;
    } else if (rc == SHM_MEMBE_OK_NAMEREMAPPED && found != off) {
      // A file or an empty folder: nothing lies below it.
      off = found;
      result = SHM_MEMBE_OK_NAMEREMAPPED;
      break;
    } else if (rc == SHM_MEMBE_OK_NAMEREMAPPED) {
      matched.pop_back();
      result = SHM_MEMBE_OK_NAMEREMAPPED;
    } else {
      return rc;
    }
  }
  *offset = off;
  return result;
}

}  // namespace

int print_effective_acl(const void *image, const char *path) {
  path_array_t *pa = nullptr;
  if (!get_path_elem_smb4(path, std::strlen(path), &pa)) return not_found(SHM_MEMBE_ERR_BADARGS);
  uint32_t off = 0;
  int rc = skipping_lookup(image, pa, &off);
  cleanup_path_array_smb4(&pa);
  if (rc != SHM_MEMBE_OK && rc != SHM_MEMBE_OK_NAMEREMAPPED) return not_found(rc);
  kalvor_acl_t *acl = nullptr;
  int arc = get_nonempty_kalvoracl_fromfselemoffset(image, off, &acl);
  if (arc != SHM_MEMBE_OK || !acl) return not_found(arc);
  if (rc == SHM_MEMBE_OK_NAMEREMAPPED) set_inheritance_flag(acl, KALVOR_ACE_INHERITED);
  std::printf("Effective ACL for %s: \n", path);
  print_acl(acl);
  free_kalvor_acl(acl);
  std::free(acl);
  return 0;
}

}  // namespace kv::permdump
