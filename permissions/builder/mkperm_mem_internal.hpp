// Shared between the builder's files: the parser stack and number parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <yajl/yajl_parse.h>

#include "kalvor_mkperm.h"

namespace kv::mkperm {

// Pushes a new element; with `from`, its offset, data and type are copied ("push with data").
// NULL when memory is short.
inline jsonstack_t *push(memsummary_t *ms, int state, const jsonstack_t *from) {
  jsonstack_t *e;
  if (oneway_list_elem_t *f = oneway_list_pop(&ms->free_elems))
    e = ONEWAY_LIST_ENTRY(f, jsonstack_t, links);
  else if (!(e = static_cast<jsonstack_t *>(std::malloc(sizeof(jsonstack_t)))))
    return nullptr;
  e->state = state;
  e->seen = 0;
  if (from) {
    e->stetype = from->stetype;
    e->jsonoffset = from->jsonoffset;
    e->data = from->data;
  } else {
    e->stetype = STELEM_TYPE_INVALID;
    e->jsonoffset = 0;
    e->data = nullptr;
  }
  kalvor_stack_push(&ms->sth, &e->links);
  return e;
}
inline jsonstack_t *top(memsummary_t *ms) {
  oneway_list_elem_t *e = kalvor_stack_top(&ms->sth);
  return e ? ONEWAY_LIST_ENTRY(e, jsonstack_t, links) : nullptr;
}
inline jsonstack_t *pop(memsummary_t *ms) {
  oneway_list_elem_t *e = kalvor_stack_pop(&ms->sth);
  return e ? ONEWAY_LIST_ENTRY(e, jsonstack_t, links) : nullptr;
}
// Returns a popped element to the context's free list.
inline void recycle(memsummary_t *ms, jsonstack_t *e) {
  e->data = nullptr;
  oneway_list_push(&ms->free_elems, &e->links);
}
// Empties the stack, freeing any access list still under construction.
void clear_stack(memsummary_t *ms);

// Strict decimal numbers: digits only (a leading '-' for the signed one), no overflow.
bool parse_u32(const char *s, size_t len, uint32_t *out);
bool parse_i64(const char *s, size_t len, int64_t *out);

// Feeds a whole file to yajl (comments allowed) in KALVOR_JSON_READ_CHUNK reads.
bool parse_json_fd(const yajl_callbacks *cb, void *ctx, int fd);

// Pass 2 over an open data file into ms->membuf (header already written): 0 when the whole
// file parsed and describes a complete tree within the announced totals, else 1.
e_membe_shm_err parse_permdata_fd(memsummary_t *ms, int fd);

}  // namespace kv::mkperm
