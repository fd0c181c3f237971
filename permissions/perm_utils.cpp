// Path splitting, lookup in an attached image, and conversion of stored access lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kalvor_utils.h"
#include "perm_map_view.hpp"

namespace {

using kv::pm::View;

// Only the first num_elems slots are freed, so that count must be set before a partly filled array
// comes here. Null slots do no harm.
void free_components(path_array_t *pa) {
  if (!pa) return;
  if (pa->elems) {
    for (uint32_t i = 0; i < pa->num_elems; ++i) std::free(pa->elems[i]);
    std::free(pa->elems);
  }
  std::free(pa);
}

// Header, name bytes and terminating zero share one block, so a single free() releases a
// component. The hash comes from permbe_fname_hash because find_fselem_fromname compares it with
// the hash stored in the image.
path_elems_t *make_component(const char *bytes, size_t len, uint32_t index) {
  auto *pe = static_cast<path_elems_t *>(std::malloc(sizeof(path_elems_t) + len + 1));
  if (!pe) return nullptr;
  pe->len = static_cast<uint32_t>(len);
  pe->index = index;
  pe->hashval = permbe_fname_hash(bytes, len);
  std::memcpy(pe->name_elem, bytes, len);
  pe->name_elem[len] = '\0';
  return pe;
}

// Names equal without regard to case: ASCII first, Samba's multibyte compare where both names
// hold non-ASCII bytes, bytes as a last resort.
bool names_match(const name_elem_t *ne, const path_elems_t *pe) {
  // The caller has already found both lengths equal, so ne->name_len bounds the reads of both
  // names.
  int r = kalvor_strncasecmp(ne->name, pe->name_elem, ne->name_len);
  if (r == KALVOR_STRCMP_NEEDS_MULTIBYTE) {
    r = strncasecmp_m_wrapper(ne->name, pe->name_elem, ne->name_len);
    if (r != 0) r = std::memcmp(ne->name, pe->name_elem, ne->name_len);
  }
  return r == 0;
}

// calloc leaves the list link and the acl pointer null; the caller links the entry into a list,
// which then owns it.
kalvor_ace_t *new_ace(uint32_t ace_type, e_ace_type trustee_type, uint32_t id, uint32_t mask) {
  auto *ace = static_cast<kalvor_ace_t *>(std::calloc(1, sizeof(kalvor_ace_t)));
  if (!ace) return nullptr;
  ace->version = KALVOR_ACL_VERSION;
  ace->ace_type = ace_type;
  ace->trustee_type = trustee_type;
  ace->trustee = id;
  ace->perm_mask = mask;
  return ace;
}

}  // namespace

extern "C" {

// Splits a path into components numbered from 0. "/a//b/" with len 6 gives start 1 and end 5,
// hence "/", "a" and "b" with indexes 0, 1 and 2; "a/b" gives "a" and "b" with 0 and 1. Trailing
// zero bytes counted in len are dropped before trailing slashes. The result is returned and also
// stored in *parray, one object to be released once with cleanup_path_array_smb4.
path_array_t *get_path_elem_smb4(const char *path, size_t len, path_array_t **parray) {
  if (!path || !parray || len == 0) return nullptr;
  *parray = nullptr;
  size_t start = 0;
  bool rooted = path[0] == '/';
  if (rooted)
    while (start < len && path[start] == '/') ++start;
  size_t end = len;
  while (end > start && path[end - 1] == '\0') --end;
  while (end > start && path[end - 1] == '/') --end;

  // Components: the leading "/" and one per run of non-slash bytes.
  size_t count = rooted ? 1 : 0;
  // A component is counted at the first byte of each run. The test for i == start comes first so
  // that a relative path never reads the byte before the buffer.
  for (size_t i = start; i < end; ++i)
    if (path[i] != '/' && (i == start || path[i - 1] == '/')) ++count;
  // num_elems and the component index are 32 bits wide.
  if (count > UINT32_MAX) return nullptr;

  auto *pa = static_cast<path_array_t *>(std::calloc(1, sizeof(path_array_t)));
  if (pa && count > 0) pa->elems = static_cast<path_elems_t **>(std::calloc(count, sizeof(path_elems_t *)));
  if (!pa || (count > 0 && !pa->elems)) {
    KV_LOG_UTIL(0, "Could not allocate memory for path array \n");
    free_components(pa);
    return nullptr;
  }
  uint32_t n = 0;
  bool failed = false;
  if (rooted) {
    pa->elems[n] = make_component("/", 1, 0);
    failed = !pa->elems[n];
    // The slot is counted even when its allocation failed; it then holds null, which the cleanup
    // accepts.
    ++n;
  }
  // The byte before end is not a slash, so skipping slashes always stops at a name. No empty
  // component arises, and the loop fills just the slots counted above.
  size_t i = start;
  while (!failed && i < end) {
    while (i < end && path[i] == '/') ++i;
    size_t j = i;
    while (j < end && path[j] != '/') ++j;
    if (j - i > UINT32_MAX) {  // a component longer than 4 GiB cannot be described
      failed = true;
      break;
    }
    pa->elems[n] = make_component(path + i, j - i, n);
    failed = !pa->elems[n];
    ++n;
    i = j;
  }
  // Set before the failure check, because free_components relies on it to find the components made
  // so far.
  pa->num_elems = n;
  if (failed) {
    KV_LOG_UTIL(0, "Could not allocate memory for path array \n");
    free_components(pa);
    return nullptr;
  }
  *parray = pa;
  return pa;
}

// Clearing the caller's pointer makes a second call harmless.
void cleanup_path_array_smb4(path_array_t **parray) {
  if (!parray) return;
  free_components(*parray);
  *parray = nullptr;
}

// Walks from the root one component at a time and reports the deepest element reached.
// SHM_MEMBE_OK means the whole path matched; SHM_MEMBE_OK_NAMEREMAPPED means the offset may belong
// to an ancestor whose permissions stand in. If the image holds /a/b and the path is /a/b/c, the
// offset is that of /a/b with the second code. On errors *fselem_offset is left untouched.
int find_fselem_fromname(const void *membuf, const path_array_t *parray, uint32_t *fselem_offset) {
  if (!membuf) {
    KV_LOG_UTIL(0, "NULL perm map\n");
    return SHM_MEMBE_ERR_MAP_CORRUPTION;
  }
  if (!parray || !fselem_offset || (parray->num_elems > 0 && !parray->elems)) {
    KV_LOG_UTIL(0, "Null file path \n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  View v;
  const fs_elem_t *cur = nullptr;
  const name_elem_t *root_name = nullptr;
  if (v.open(membuf)) {
    cur = v.elem(0);
    if (cur) root_name = v.name(cur->name_elem_offset);
  }
  // The root must be the element at offset 0, carry the root flag and the special parent offset,
  // and be named "/". The walk starts there without searching for it.
  if (!cur || !root_name || cur->parent_offset != FSELEM_ROOT_OFFSET2 || !(cur->flags & FSELEM_FLAG_ROOT) ||
      root_name->name_len != 1 || root_name->name[0] != '/') {
    KV_LOG_UTIL(0, "Corrupted map \n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  uint32_t off = 0;
  const char *cur_name = root_name->name;
  for (uint32_t i = 0; i < parray->num_elems; ++i) {
    const path_elems_t *pe = parray->elems[i];
    if (!pe) {
      KV_LOG_UTIL(0, "Null file path \n");
      return SHM_MEMBE_ERR_BADARGS;
    }
    // The walk already stands on the root, so the leading "/" component consumes no level.
    if (pe->index == 0 && pe->len == 1 && pe->name_elem[0] == '/') continue;
    // A root announced without children has no list to search.
    if (cur->flags & FSELEM_FLAG_NO_CHILDLIST) {
      *fselem_offset = off;
      return SHM_MEMBE_OK_NAMEREMAPPED;
    }
    const child_list_t *cl = v.clist(cur->clist_offset);
    if (!cl) {
      KV_LOG_UTIL(0, "Corrupted map \n");
      return SHM_MEMBE_ERR_BADARGS;
    }
    const fs_elem_t *match = nullptr;
    uint32_t match_off = 0;
    const name_elem_t *match_name = nullptr;
    // Only filled slots are visited; announced but unused ones need not hold valid offsets.
    for (uint32_t k = 0, nk = View::filled(cl); k < nk; ++k) {
      uint32_t child_off = cl->children_offsets[k];
      const fs_elem_t *child = v.elem(child_off);
      const name_elem_t *ne = child ? v.name(child->name_elem_offset) : nullptr;
      // A damaged child ends the lookup instead of being skipped, since skipping it could pass off
      // the parent as the answer for a path that child describes.
      if (!ne) {
        KV_LOG_UTIL(0, "Corrupted map \n");
        return SHM_MEMBE_ERR_BADARGS;
      }
      // Hash and length are compared first because they are cheap and reject nearly all siblings.
      // The name comparison still decides, as different names can share a hash.
      if (ne->hashval != pe->hashval || ne->name_len != pe->len || !names_match(ne, pe)) continue;
      match = child;
      match_off = child_off;
      match_name = ne;
      break;
    }
    // No child bears this name, so the answer is the last element matched, at whatever depth.
    if (!match) {
      *fselem_offset = off;
      return SHM_MEMBE_OK_NAMEREMAPPED;
    }
    KV_LOG_UTIL(10, "Found match cnelem %s and pelem %s\n", match_name->name, pe->name_elem);
    off = match_off;
    cur = match;
    cur_name = match_name->name;
    // Nothing below this element is recorded, so the walk stops even if components remain. The
    // code is the remapped one even when this was the last component.
    if (cur->flags & FSELEM_FLAG_NO_CHILDLIST) {
      KV_LOG_UTIL(10, "Matched name %s\n", cur_name);
      *fselem_offset = off;
      return SHM_MEMBE_OK_NAMEREMAPPED;
    }
  }
  *fselem_offset = off;
  if (off == 0) return SHM_MEMBE_OK_NAMEREMAPPED;  // "/" (or no component) names the root itself
  KV_LOG_UTIL(10, "Matched name %s\n", cur_name);
  return SHM_MEMBE_OK;
}

// The list returned points into the image: it must not be freed and is valid only while the image
// stays attached.
int get_bacl_fromfselem(const void *membuf, uint32_t fselem_offset, const beacl_t **bacl) {
  if (!bacl) return SHM_MEMBE_ERR_BADARGS;
  *bacl = nullptr;
  View v;
  const fs_elem_t *e = v.open(membuf) ? v.elem(fselem_offset) : nullptr;
  const beacl_t *a = e ? v.acl(e->acl_offset) : nullptr;
  if (!a) return SHM_MEMBE_ERR_BADARGS;
  *bacl = a;
  return SHM_MEMBE_OK;
}

// Converts the element's own list even if it has no entries, and marks the entries explicit. Use
// get_nonempty_kalvoracl_fromfselemoffset to fall back on the parents.
int get_kalvoracl_fromfselemoffset(const void *membuf, uint32_t fselem_offset, kalvor_acl_t **acl) {
  const beacl_t *bacl = nullptr;
  int rc = get_bacl_fromfselem(membuf, fselem_offset, &bacl);
  if (rc != SHM_MEMBE_OK) return rc;
  return membuf_2_ACL(bacl, KALVOR_ACL_VERSION, KALVOR_ACE_EXPLICIT, acl);
}

// Climbs from the element towards the root until a list with entries turns up. If /a/b has none
// and /a has two, the result for /a/b is those two, marked inherited.
int get_nonempty_kalvoracl_fromfselemoffset(const void *membuf, uint32_t fselem_offset, kalvor_acl_t **acl) {
  if (!membuf) {
    KV_LOG_UTIL(0, "Invalid perm map\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  View v;
  if (!v.open(membuf)) {
    KV_LOG_UTIL(0, "Corrupted map \n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  // Stays explicit only while the element asked for is examined; the first step up changes it for
  // good.
  uint32_t inherited = KALVOR_ACE_EXPLICIT;
  uint32_t off = fselem_offset;
  // A parent chain never holds more steps than there are elements; a longer one is a cycle.
  for (uint32_t steps = 0; steps <= v.element_count(); ++steps) {
    const fs_elem_t *e = v.elem(off);
    const beacl_t *a = e ? v.acl(e->acl_offset) : nullptr;
    if (!a) break;
    // The root is tested before the entry count because its list is final even when empty. Without
    // this the climb would go on to the root's parent offset, which names no real element.
    if (e->flags & FSELEM_FLAG_ROOT) {
      KV_LOG_UTIL(2, "%s(%d) : reached root\n", __func__, __LINE__);
      return membuf_2_ACL(a, KALVOR_ACL_VERSION, inherited, acl);
    }
    if (a->num_aces > 0) return membuf_2_ACL(a, KALVOR_ACL_VERSION, inherited, acl);
    off = e->parent_offset;
    inherited = KALVOR_ACE_INHERITED;
  }
  KV_LOG_UTIL(0, "Corrupted map \n");
  return SHM_MEMBE_ERR_BADARGS;
}

// Builds a separate copy that no longer depends on the image. *acl is written only on success; the
// caller then releases the entries with free_kalvor_acl and the structure with free().
int membuf_2_ACL(const beacl_t *bacl, uint32_t version, uint32_t inherit, kalvor_acl_t **acl) {
  if (version != KALVOR_ACL_VERSION) return SHM_MEMBE_ERR_VERSION_MISMATCH;
  if (!bacl || !acl) return SHM_MEMBE_ERR_BADARGS;
  if (inherit > KALVOR_ACE_INHERITED) KV_LOG_UTIL(0, "Invalid inheritance type %d\n", static_cast<int>(inherit));
  kalvor_acl_t *out = nullptr;
  if (create_empty_acl(&out) != SHM_MEMBE_OK) return SHM_MEMBE_ERR_NOMEM;
  const uint32_t n = bacl->num_aces;
  // The count is set before the entries exist. That is harmless on the error paths, since
  // free_kalvor_acl follows the list and not the count.
  out->num_aces = n;
  for (uint32_t i = 0; i < n; ++i) {
    const beace_t &se = bacl->aces[i];
    KV_LOG_UTIL(10, "Bacl version %d trustee type %d id %d mask %d \n", static_cast<int>(version),
                static_cast<int>(se.idtype), static_cast<int>(se.id), static_cast<int>(se.perm_mask));
    e_ace_type type;
    if (se.idtype == IDTYPE_UID) {
      type = ACE_TYPE_USER;
    } else if (se.idtype == IDTYPE_GID) {
      type = ACE_TYPE_GROUP;
    } else {
      // One entry of unknown type rejects the whole list, so a caller never receives a list with
      // an entry silently left out.
      KV_LOG_UTIL(0, "Invalid trustee type %d\n", static_cast<int>(se.idtype));
      free_kalvor_acl(out);
      std::free(out);
      return SHM_MEMBE_ERR_BAD_ACL;
    }
    kalvor_ace_t *ace = new_ace(inherit, type, se.id, se.perm_mask);
    if (!ace) {
      free_kalvor_acl(out);
      std::free(out);
      return SHM_MEMBE_ERR_NOMEM;
    }
    // Stored entries run in the reverse of the data file; prepending restores its order.
    oneway_list_push(&out->ace_list_head, &ace->ace_list);
  }
  *acl = out;
  return SHM_MEMBE_OK;
}

int set_inheritance_flag(kalvor_acl_t *acl, uint32_t flag) {
  if (!acl) return SHM_MEMBE_ERR_LISTERR;
  if (flag > KALVOR_ACE_INHERITED) return SHM_MEMBE_ERR_BADARGS;
  for (kalvor_ace_t *ace = kalvor_acl_first(acl); ace; ace = kalvor_ace_next(ace)) ace->ace_type = flag;
  return SHM_MEMBE_OK;
}

int create_empty_acl(kalvor_acl_t **acl) {
  if (!acl) return SHM_MEMBE_ERR_BADARGS;
  auto *out = static_cast<kalvor_acl_t *>(std::calloc(1, sizeof(kalvor_acl_t)));
  if (!out) return SHM_MEMBE_ERR_NOMEM;
  out->version = KALVOR_ACL_VERSION;
  oneway_list_init(&out->ace_list_head);
  *acl = out;
  return SHM_MEMBE_OK;
}

// The new entry goes to the front with mask 0, granting nothing until add_ace_mask sets it.
// Duplicates are not looked for.
int add_ace_to_acl(kalvor_acl_t *acl, e_ace_type trustee_type, uint32_t id) {
  if (!acl) return SHM_MEMBE_ERR_BADARGS;
  kalvor_ace_t *ace = new_ace(KALVOR_ACE_EXPLICIT, trustee_type, id, 0);
  if (!ace) return SHM_MEMBE_ERR_NOMEM;
  oneway_list_push(&acl->ace_list_head, &ace->ace_list);
  acl->num_aces++;
  return SHM_MEMBE_OK;
}

// Replaces the mask rather than adding bits: an entry with 1 that is given 2 ends with 2. With
// duplicate trustees only the first in the list changes, which is the one added last. No match
// gives SHM_MEMBE_ERR_LISTERR.
int add_ace_mask(kalvor_acl_t *acl, e_ace_type trustee_type, uint32_t id, uint32_t mask) {
  if (!acl) return SHM_MEMBE_ERR_BADARGS;
  for (kalvor_ace_t *ace = kalvor_acl_first(acl); ace; ace = kalvor_ace_next(ace))
    if (ace->trustee_type == trustee_type && ace->trustee == id) {
      ace->perm_mask = mask;
      return SHM_MEMBE_OK;
    }
  return SHM_MEMBE_ERR_LISTERR;
}

// Frees the entries but not the structure, which is left as an empty list that can be filled
// again.
void free_kalvor_acl(kalvor_acl_t *acl) {
  if (!acl) return;
  while (oneway_list_elem_t *e = oneway_list_pop(&acl->ace_list_head))
    std::free(ONEWAY_LIST_ENTRY(e, kalvor_ace_t, ace_list));
  acl->num_aces = 0;
}

void print_bacl(const beacl_t *bacl) {
  if (!bacl) {
    std::printf("Null ACL");
    return;
  }
  std::printf("Acl numaces %d\n", static_cast<int>(bacl->num_aces));
  for (uint32_t i = 0; i < bacl->num_aces; ++i) {
    const beace_t &e = bacl->aces[i];
    std::printf("Ace Type: %d id %d maks %0x\n", static_cast<int>(e.idtype), static_cast<int>(e.id),
                static_cast<unsigned>(e.perm_mask));
  }
}

void print_acl(const kalvor_acl_t *acl) {
  if (!acl) return;
  std::printf("ACL Version %d Num ACES %d\n", static_cast<int>(acl->version), static_cast<int>(acl->num_aces));
  unsigned number = 0;
  for (const kalvor_ace_t *ace = kalvor_acl_first(acl); ace; ace = kalvor_ace_next(ace)) {
    std::printf("ACE Number: %u\n", number++);
    std::printf("ACE version: %u\n", ace->version);
    std::printf(ace->ace_type == KALVOR_ACE_INHERITED ? "ACE Type: Inherited\n" : "ACE Type: Explicit\n");
    const char *who = ace->trustee_type == ACE_TYPE_USER    ? "USER"
                      : ace->trustee_type == ACE_TYPE_GROUP ? "GROUP"
                      : ace->trustee_type == ACE_TYPE_ALL   ? "ALL"
                                                            : "UNDEF";
    std::printf("ACE trustee_type: %s\n", who);
    std::printf(ace->trustee_type == ACE_TYPE_USER ? "ACE uid: %u\n" : "ACE gid: %u\n", ace->trustee);
    uint32_t m = ace->perm_mask;
    // The widest right is tested first, since 7 also contains the bits of 3 and 1. Mask 7 prints
    // RDWRDEL, 3 prints RDWR, and 5 prints RDONLY because bit 2 is absent. VIEWER_ONLY appears
    // only without bit 1, so 17 prints RDONLY.
    const char *rights = (m & 7) == 7 ? "RDWRDEL" : (m & 3) == 3 ? "RDWR" : (m & 1) ? "RDONLY" : (m & 16) ? "VIEWER_ONLY" : nullptr;
    if (rights) std::printf("ACE perm mask: %s\n", rights);
    // Printed in addition to the right above: mask 11 gives both RDWR and NAVIGATE.
    if (m & 8) std::printf("ACE perm mask: %s\n", "NAVIGATE");
    if (m == 0) std::printf("ACE perm mask: %s\n", "NOPERM");
    std::printf("ACE Container ACL %p:\n", static_cast<void *>(ace->acl));
    std::printf("ACE next %p:\n\n", static_cast<void *>(kalvor_ace_next(ace)));
  }
}

}  // extern "C"
