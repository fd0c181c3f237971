/*
 * Prints a permission map image as text, the header's fields first and then the tree of elements.
 * The walk keeps a stack of offset and depth pairs that starts with the root at offset 0, and asks
 * the view to resolve each offset to an element, its name and its child list. Any lookup that
 * fails, or an element reached twice, ends the walk with 255, so the tree on stdout may be
 * partial.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kalvor_perm_map.h"
#include "perm_map_view.hpp"
#include "permdump.hpp"

namespace kv::permdump {
namespace {

void print_summary(const kalvor_be_header_t &h) {
  std::printf("Summary\n");
  // The precision stops at the field's size, so a name that fills the field without a terminator
  // prints correctly.
  std::printf("Map name %.*s\n", static_cast<int>(strnlen(h.mapname, sizeof h.mapname)), h.mapname);
  std::printf("next map %.*s\n", static_cast<int>(strnlen(h.nextmap, sizeof h.nextmap)), h.nextmap);
  std::printf("Generation number %lu\n", static_cast<unsigned long>(h.generationnum));
  std::printf("Time stamp %lu\n", static_cast<unsigned long>(h.timestamp));
  std::printf("Total filesystem elems %u\n", h.total_fselems);
  std::printf("Total ACEs %u\n", h.total_aces);
  std::printf("Total lists %u\n", h.total_lists);
  std::printf("Fselem offset %u\n", h.fselem_offset);
  std::printf("Fselem size %u\n", h.fselem_size);
  std::printf("Next free fselem  %u\n", h.next_free_fselem);
  std::printf("Name elem offser %u\n", h.nameelem_offset);
  std::printf("Name eleem size %u\n", h.nameelem_size);
  std::printf("Next free nameelem %u\n", h.next_free_nameelem);
  std::printf("Acl offset %u\n", h.acl_offset);
  std::printf("ACL size %u\n", h.acl_size);
  std::printf("Next free ACL %u\n", h.next_free_acl);
  std::printf("List offset %u\n", h.list_offset);
  std::printf("List size %u\n", h.list_size);
  std::printf("Next free list %u\n", h.next_free_list);
  std::printf("Signature %u\n", h.signature);
}

int corrupt(uint32_t offset) {
  // Flushing first puts the part of the tree already printed ahead of the error when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "Corrupted permission map at element offset %u\n", offset);
  return 255;
}

}  // namespace

int print_tree(const void *image, size_t size) {
  kalvor_be_header_t h;
  std::memcpy(&h, image, sizeof h);
  print_summary(h);
  kv::pm::View v;
  if (size < KALVOR_BE_HEADER_SIZE || !v.open(image)) return corrupt(0);
  // Depth first without recursion; an element met twice means a cycle or a shared child.
  std::vector<bool> seen(v.element_count());
  std::vector<std::pair<uint32_t, uint32_t>> todo{{0, 0}};  // offset, depth
  while (!todo.empty()) {
    auto [off, depth] = todo.back();
    todo.pop_back();
    const fs_elem_t *e = v.elem(off);
    const name_elem_t *n = e ? v.name(e->name_elem_offset) : nullptr;
    // A missing element leaves n null as well, so one test covers both lookups. It runs before
    // seen is indexed, so an offset the view refused is never used as an index.
    if (!n || seen[off / KALVOR_FSELEM_SIZE]) return corrupt(off);
    seen[off / KALVOR_FSELEM_SIZE] = true;
    // The root at depth 0 gets one plus sign, its grandchild at depth 2 gets three.
    std::printf("%s %.*s\n|\n", std::string(depth + 1, '+').c_str(), static_cast<int>(n->name_len), n->name);
    if (e->flags & FSELEM_FLAG_NO_CHILDLIST) continue;
    const child_list_t *cl = v.clist(e->clist_offset);
    if (!cl) return corrupt(off);
    // The list is packed at any byte offset: each entry is copied out, never bound by reference.
    for (uint32_t k = kv::pm::View::filled(cl); k-- > 0;) {
      uint32_t child;
      std::memcpy(&child, reinterpret_cast<const unsigned char *>(cl->children_offsets) + 4 * size_t{k}, sizeof child);
      // The loop pushes the last child first, so the stack gives them back in list order: of three
      // children, k runs 2, 1, 0 and child 0 is printed next.
      todo.emplace_back(child, depth + 1);
    }
  }
  return 0;
}

}  // namespace kv::permdump
