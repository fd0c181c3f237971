// Pass 2: the data file streamed through a stack of parser states straight into the image.
//
// Every record append is checked against its section's end and against the totals the size
// file announced; a children array may not fill more slots than its NUMCHILDREN. Any grammar
// violation cancels the parse, and the caller then discards the image.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalvor_log.h"
#include "kalvor_mkperm.h"
#include "mkperm_mem_internal.hpp"

namespace kv::mkperm {

// Only the STUSERSMAP element owns the list it carries; the others hold copies of the pointer.
void free_owned(memsummary_t *ms, jsonstack_t *e) {
  if (e->state == PERMDATA_STATE_STUSERSMAP && e->stetype == STELEM_TYPE_ACLELEM && e->data) {
    auto *acl = static_cast<kalvor_acl_t *>(e->data);
    while (oneway_list_elem_t *a = oneway_list_pop(&acl->ace_list_head)) oneway_list_push(&ms->free_aces, a);
    acl->num_aces = 0;
    if (!ms->spare_acl) ms->spare_acl = acl;
    else std::free(acl);
  }
  e->data = nullptr;
}

void free_pools(memsummary_t *ms) {
  while (oneway_list_elem_t *a = oneway_list_pop(&ms->free_aces)) std::free(ONEWAY_LIST_ENTRY(a, kalvor_ace_t, ace_list));
  std::free(ms->spare_acl);
  ms->spare_acl = nullptr;
}

void clear_stack(memsummary_t *ms) {
  while (jsonstack_t *e = pop(ms)) recycle(ms, e);
}

bool parse_u32(const char *s, size_t len, uint32_t *out) {
  if (len == 0 || len > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_i64(const char *s, size_t len, int64_t *out) {
  bool neg = len > 0 && s[0] == '-';
  size_t i = neg ? 1 : 0;
  if (len == i || len - i > 19) return false;
  uint64_t v = 0;
  for (; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace kv::mkperm

namespace {

using kv::mkperm::pop;
using kv::mkperm::push;
using kv::mkperm::recycle;
using kv::mkperm::top;

kalvor_be_header_t *header(memsummary_t *ms) { return static_cast<kalvor_be_header_t *>(ms->membuf); }
uint8_t *section(memsummary_t *ms, uint32_t offset) { return static_cast<uint8_t *>(ms->membuf) + offset; }

// Offsets handed to these come from the builder's own stack, so they name written elements.
fs_elem_t *elem_at(memsummary_t *ms, uint32_t off) {
  return reinterpret_cast<fs_elem_t *>(section(ms, header(ms)->fselem_offset) + off);
}
child_list_t *list_at(memsummary_t *ms, uint32_t off) {
  return reinterpret_cast<child_list_t *>(section(ms, header(ms)->list_offset) + off);
}

struct DataParse {
  memsummary_t *ms;
  bool complete = false;  // the top-level array closed
};

// The state of a key of the format, or PERMDATA_STATE_INVAL (exact, case-sensitive match).
int key_state(const unsigned char *key, size_t len) {
  // Lengths of permdata_keys' rows, so that most keys are told apart without a comparison.
  static const size_t lens[8] = {8, 11, 8, 9, 3, 5, 3, 6};
  for (size_t i = 0; i < 8; ++i)
    if (lens[i] == len && key[0] == static_cast<unsigned char>(permdata_keys[i].key[0]) &&
        std::memcmp(permdata_keys[i].key, key, len) == 0)
      return permdata_keys[i].state;
  return PERMDATA_STATE_INVAL;
}

// An empty access list from the context's spare record.
kalvor_acl_t *take_acl(memsummary_t *ms) {
  kalvor_acl_t *acl = ms->spare_acl;
  ms->spare_acl = nullptr;
  if (!acl && create_empty_acl(&acl) != 0) return nullptr;
  acl->version = KALVOR_ACL_VERSION;
  acl->num_aces = 0;
  oneway_list_init(&acl->ace_list_head);
  return acl;
}

// Prepends an entry with mask 0, from the context's pool when it has one.
bool prepend_ace(memsummary_t *ms, kalvor_acl_t *acl, e_ace_type type, uint32_t id) {
  kalvor_ace_t *ace;
  if (oneway_list_elem_t *f = oneway_list_pop(&ms->free_aces)) {
    ace = ONEWAY_LIST_ENTRY(f, kalvor_ace_t, ace_list);
  } else if (!(ace = static_cast<kalvor_ace_t *>(std::malloc(sizeof(kalvor_ace_t))))) {
    return false;
  }
  ace->version = KALVOR_ACL_VERSION;
  ace->ace_type = KALVOR_ACE_EXPLICIT;
  ace->trustee_type = type;
  ace->trustee = id;
  ace->perm_mask = 0;
  ace->acl = nullptr;
  oneway_list_push(&acl->ace_list_head, &ace->ace_list);
  ++acl->num_aces;
  return true;
}

int cancel(int state) {
  KV_LOG_UTIL(0, "Invalid state %d\n", state);
  return 0;
}

int cancel_key(const unsigned char *key, size_t len, int state, int curst) {
  std::string k(reinterpret_cast<const char *>(key), len);
  KV_LOG_UTIL(0, "Invalid state %s state %d curst %d\n", k.c_str(), state, curst);
  return 0;
}

int state_of(memsummary_t *ms) {
  jsonstack_t *t = top(ms);
  return t ? t->state : -1;
}

// Pops the top element when it has the expected state; a mismatch cancels the parse.
bool pop_expect(memsummary_t *ms, int state) {
  jsonstack_t *e = top(ms);
  if (!e || e->state != state) {
    KV_LOG_UTIL(0, "state mismatch: expected %d, found %d\n", state, e ? e->state : -1);
    return false;
  }
  pop(ms);
  recycle(ms, e);
  return true;
}

// ---- Callbacks ----

int cb_start_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = top(ms);
  if (!t) {
    // The top-level array: the root element comes first, marked as not yet reached.
    if (p->complete || header(ms)->next_free_fselem != 0) return cancel(-1);
    jsonstack_t *e = push(ms, PERMDATA_STATE_STCHILDARRAY, nullptr);
    if (!e || create_fselem(ms, e, FSELEM_ROOT_OFFSET) != SHM_MEMBE_OK) return 0;
    return 1;
  }
  switch (t->state) {
    case PERMDATA_STATE_CHILDREN:
      return push(ms, PERMDATA_STATE_STCHILDARRAY, t) ? 1 : 0;
    case PERMDATA_STATE_ACL:
      return push(ms, PERMDATA_STATE_STACLARRAY, t) ? 1 : 0;
    default:
      return cancel(t->state);
  }
}

// A node object begins in a children array whose NUMCHILDREN is known.
int start_node(DataParse *p, jsonstack_t *t) {
  memsummary_t *ms = p->ms;
  uint32_t o = t->jsonoffset;
  fs_elem_t *parent = elem_at(ms, o);
  if (o == 0 && parent->parent_offset == FSELEM_ROOT_OFFSET) {
    parent->parent_offset = FSELEM_ROOT_OFFSET2;
    parent->flags |= FSELEM_FLAG_ROOT;
    jsonstack_t *e = push(ms, PERMDATA_STATE_STCHILDMAP, t);
    if (!e) return 0;
    e->stetype = STELEM_TYPE_FSELEM;
    e->jsonoffset = 0;
    return 1;
  }
  // The top-level array (STCHILDARRAY and its ENDNUMCHILDRENMAP alone on the stack) holds the
  // root and nothing else.
  if (ms->sth.totalelems == 2) {
    KV_LOG_UTIL(0, "More nodes than NUMCHILDREN at the top level\n");
    return cancel(t->state);
  }
  if (parent->flags & FSELEM_FLAG_NO_CHILDLIST) {
    KV_LOG_UTIL(0, "Node under an element announced with no children\n");
    return cancel(t->state);
  }
  jsonstack_t *e = push(ms, PERMDATA_STATE_STCHILDMAP, t);
  if (!e || create_fselem(ms, e, o) != SHM_MEMBE_OK) return 0;
  return add_to_parentlist(ms, o, e->jsonoffset) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_start_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = top(ms);
  if (!t) return cancel(-1);
  switch (t->state) {
    case PERMDATA_STATE_STCHILDARRAY:
      return push(ms, PERMDATA_STATE_STNUMCHILDRENMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STACLARRAY:
      return push(ms, PERMDATA_STATE_STNUMUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMUSERSMAP:
      return push(ms, PERMDATA_STATE_STNUMGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMGROUPMAP: {
      kalvor_acl_t *acl = take_acl(ms);
      if (!acl) return 0;
      jsonstack_t *e = push(ms, PERMDATA_STATE_STUSERSMAP, t);
      if (!e) {
        std::free(acl);
        return 0;
      }
      e->stetype = STELEM_TYPE_ACLELEM;
      e->data = acl;
      return 1;
    }
    case PERMDATA_STATE_ENDUSERSMAP:
      return push(ms, PERMDATA_STATE_STGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_USERS:
      return push(ms, PERMDATA_STATE_STUSERACLMAP, t) ? 1 : 0;
    case PERMDATA_STATE_GROUPS:
      return push(ms, PERMDATA_STATE_STGROUPACLMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMCHILDRENMAP:
      return start_node(p, t);
    default:
      return cancel(t->state);
  }
}

int cb_map_key(void *ctx, const unsigned char *key, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = top(ms);
  if (!t) return cancel(-1);
  if (t->state == PERMDATA_STATE_STUSERACLMAP || t->state == PERMDATA_STATE_STGROUPACLMAP) {
    // A uid or gid: decimal only, and no more entries than announced.
    uint32_t id = 0;
    if (!kv::mkperm::parse_u32(reinterpret_cast<const char *>(key), len, &id))
      return cancel_key(key, len, key_state(key, len), t->state);
    if (ms->written_aces >= ms->total_aces) {
      KV_LOG_UTIL(0, "More access entries than the announced %u\n", ms->total_aces);
      return 0;
    }
    bool user = t->state == PERMDATA_STATE_STUSERACLMAP;
    if (!prepend_ace(ms, static_cast<kalvor_acl_t *>(t->data), user ? ACE_TYPE_USER : ACE_TYPE_GROUP, id)) return 0;
    ++ms->written_aces;
    return push(ms, user ? PERMDATA_STATE_USERID : PERMDATA_STATE_GROUPID, t) ? 1 : 0;
  }
  int st = key_state(key, len);
  int need = -1;
  uint32_t seen = 0;
  switch (st) {
    case PERMDATA_STATE_NAME:
      need = PERMDATA_STATE_STCHILDMAP, seen = JSONSTACK_SEEN_DIR;
      break;
    case PERMDATA_STATE_ACL:
      need = PERMDATA_STATE_STCHILDMAP, seen = JSONSTACK_SEEN_ACL;
      break;
    case PERMDATA_STATE_CHILDREN:
      need = PERMDATA_STATE_STCHILDMAP, seen = JSONSTACK_SEEN_CHILDREN;
      break;
    case PERMDATA_STATE_NUMCHILDREN:
      need = PERMDATA_STATE_STNUMCHILDRENMAP, seen = 1;
      break;
    case PERMDATA_STATE_NUMUSERS:
      need = PERMDATA_STATE_STNUMUSERSMAP;
      break;
    case PERMDATA_STATE_NUMGROUPS:
      need = PERMDATA_STATE_STNUMGROUPMAP;
      break;
    case PERMDATA_STATE_USERS:
      need = PERMDATA_STATE_STUSERSMAP;
      break;
    case PERMDATA_STATE_GROUPS:
      need = PERMDATA_STATE_STGROUPMAP;
      break;
    default:
      break;
  }
  // A node has each of its keys once, a NUMCHILDREN object its one key once.
  if (need != t->state || (t->seen & seen)) return cancel_key(key, len, st, t->state);
  t->seen |= seen;
  return push(ms, st, t) ? 1 : 0;
}

int cb_string(void *ctx, const unsigned char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *e = pop(ms);
  if (!e) return cancel(-1);
  int st = e->state;
  uint32_t o = e->jsonoffset;
  recycle(ms, e);
  if (st != PERMDATA_STATE_NAME) return cancel(st);
  return create_nameelem(ms, o, reinterpret_cast<const char *>(s), len) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_number(void *ctx, const char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *e = pop(ms);
  if (!e) return cancel(-1);
  int st = e->state;
  uint32_t o = e->jsonoffset;
  void *data = e->data;
  recycle(ms, e);
  uint32_t v = 0;
  switch (st) {
    case PERMDATA_STATE_NUMCHILDREN: {
      if (!kv::mkperm::parse_u32(s, len, &v)) return cancel(st);
      fs_elem_t *el = elem_at(ms, o);
      bool top_level = o == 0 && el->parent_offset == FSELEM_ROOT_OFFSET;
      // The top-level array announces exactly the root.
      if (top_level && v != 1) return cancel(st);
      if (v == 0) {
        el->flags |= FSELEM_FLAG_NO_CHILDLIST;
        return 1;
      }
      return create_child_list(ms, o, v) == SHM_MEMBE_OK ? 1 : 0;
    }
    case PERMDATA_STATE_NUMUSERS:
    case PERMDATA_STATE_NUMGROUPS:
      return 1;  // read, not used: the entries come from the objects
    case PERMDATA_STATE_USERID:
    case PERMDATA_STATE_GROUPID: {
      // The image keeps 16 bits of a mask; a wider one would change meaning there.
      if (!kv::mkperm::parse_u32(s, len, &v) || v > 0xFFFF) return cancel(st);
      auto *acl = static_cast<kalvor_acl_t *>(data);
      kalvor_ace_t *head = acl ? kalvor_acl_first(acl) : nullptr;
      if (!head) return cancel(st);
      e_ace_type type = st == PERMDATA_STATE_USERID ? ACE_TYPE_USER : ACE_TYPE_GROUP;
      return add_ace_mask(acl, type, head->trustee, v) == 0 ? 1 : 0;
    }
    default:
      return cancel(st);
  }
}

int cb_end_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = top(ms);
  if (!t) return cancel(-1);
  switch (t->state) {
    case PERMDATA_STATE_STCHILDMAP: {
      constexpr uint32_t all = JSONSTACK_SEEN_DIR | JSONSTACK_SEEN_ACL | JSONSTACK_SEEN_CHILDREN;
      // Without its ACL or CHILDREN an element would point at another element's records.
      if (t->seen != all) {
        KV_LOG_UTIL(0, "Node without all of DIR, ACL and CHILDREN\n");
        return cancel(t->state);
      }
      pop(ms);
      recycle(ms, t);
      return state_of(ms) == PERMDATA_STATE_ENDNUMCHILDRENMAP ? 1 : cancel(state_of(ms));
    }
    case PERMDATA_STATE_STNUMCHILDRENMAP: {
      if (!t->seen) return cancel(t->state);
      pop(ms);
      jsonstack_t *e = push(ms, PERMDATA_STATE_ENDNUMCHILDRENMAP, t);
      recycle(ms, t);
      return e ? 1 : 0;
    }
    case PERMDATA_STATE_STNUMUSERSMAP:
      return push(ms, PERMDATA_STATE_ENDNUMUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STNUMGROUPMAP:
      return push(ms, PERMDATA_STATE_ENDNUMGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STUSERSMAP:
      return push(ms, PERMDATA_STATE_ENDUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STUSERACLMAP:
      return pop_expect(ms, PERMDATA_STATE_STUSERACLMAP) && pop_expect(ms, PERMDATA_STATE_USERS) ? 1 : 0;
    case PERMDATA_STATE_STGROUPACLMAP:
      return pop_expect(ms, PERMDATA_STATE_STGROUPACLMAP) && pop_expect(ms, PERMDATA_STATE_GROUPS) ? 1 : 0;
    case PERMDATA_STATE_STGROUPMAP:
      return pop_expect(ms, PERMDATA_STATE_STGROUPMAP) && pop_expect(ms, PERMDATA_STATE_ENDUSERSMAP) ? 1 : 0;
    default:
      return cancel(t->state);
  }
}

// The access array closes: its list goes into the access-list section.
int end_acl_array(memsummary_t *ms, jsonstack_t *users) {
  auto *acl = static_cast<kalvor_acl_t *>(users->data);
  jsonstack_t *ng = top(ms);
  if (!acl || !ng || ng->state != PERMDATA_STATE_ENDNUMGROUPMAP) {
    recycle(ms, users);
    return cancel(ng ? ng->state : -1);
  }
  uint32_t o = ng->jsonoffset;
  kalvor_be_header_t *h = header(ms);
  uint32_t len = 0;
  e_membe_shm_err r = ACL_2_membuf(acl, section(ms, h->acl_offset) + h->next_free_acl, h->acl_size - h->next_free_acl, &len);
  recycle(ms, users);
  if (r != SHM_MEMBE_OK) {
    KV_LOG_UTIL(0, "Access list does not fit in the access-list section (%d)\n", static_cast<int>(r));
    return 0;
  }
  elem_at(ms, o)->acl_offset = h->next_free_acl;
  h->next_free_acl += len;
  for (int st : {PERMDATA_STATE_ENDNUMGROUPMAP, PERMDATA_STATE_STNUMGROUPMAP, PERMDATA_STATE_ENDNUMUSERSMAP,
                 PERMDATA_STATE_STNUMUSERSMAP, PERMDATA_STATE_STACLARRAY, PERMDATA_STATE_ACL})
    if (!pop_expect(ms, st)) return 0;
  return state_of(ms) == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(state_of(ms));
}

int cb_end_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = pop(ms);
  if (!t) return cancel(-1);
  int st = t->state;
  if (st == PERMDATA_STATE_STUSERSMAP) return end_acl_array(ms, t);
  recycle(ms, t);
  if (st != PERMDATA_STATE_ENDNUMCHILDRENMAP) return cancel(st);
  if (!pop_expect(ms, PERMDATA_STATE_STCHILDARRAY)) return 0;
  if (!top(ms)) {
    p->complete = true;
    return 1;
  }
  if (!pop_expect(ms, PERMDATA_STATE_CHILDREN)) return 0;
  return state_of(ms) == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(state_of(ms));
}

int cb_reject(void *ctx) { return cancel(state_of(static_cast<DataParse *>(ctx)->ms)); }
int cb_reject_bool(void *ctx, int) { return cb_reject(ctx); }

const yajl_callbacks k_data_callbacks = {
    cb_reject,    cb_reject_bool, nullptr,    nullptr,      cb_number,    cb_string,
    cb_start_map, cb_map_key,     cb_end_map, cb_start_array, cb_end_array,
};

}  // namespace

namespace kv::mkperm {

e_membe_shm_err parse_permdata_fd(memsummary_t *ms, int fd) {
  ms->written_fselems = ms->written_aces = ms->written_namelen = 0;
  clear_stack(ms);
  DataParse p{ms};
  bool ok = parse_json_fd(&k_data_callbacks, &p, fd);
  clear_stack(ms);
  if (!ok) return SHM_MEMBE_ERR_NOMEM;
  // The tree must be whole: the top-level array closed after the root node.
  const kalvor_be_header_t *h = header(ms);
  if (!p.complete || h->next_free_fselem == 0 || elem_at(ms, 0)->parent_offset != FSELEM_ROOT_OFFSET2) {
    KV_LOG_UTIL(0, "Invalid state %d\n", PERMDATA_STATE_INVAL);
    return SHM_MEMBE_ERR_NOMEM;
  }
  return SHM_MEMBE_OK;
}

}  // namespace kv::mkperm

extern "C" {

const permdata_key_t permdata_keys[8] = {
    {"CHILDREN", PERMDATA_STATE_CHILDREN}, {"NUMCHILDREN", PERMDATA_STATE_NUMCHILDREN},
    {"NUMUSERS", PERMDATA_STATE_NUMUSERS}, {"NUMGROUPS", PERMDATA_STATE_NUMGROUPS},
    {"DIR", PERMDATA_STATE_NAME},          {"USERS", PERMDATA_STATE_USERS},
    {"ACL", PERMDATA_STATE_ACL},           {"GROUPS", PERMDATA_STATE_GROUPS},
};

e_membe_shm_err create_fselem(memsummary_t *ms, jsonstack_t *ste, uint32_t parent_offset) {
  kalvor_be_header_t *h = header(ms);
  if (ms->written_fselems >= ms->total_fselems ||
      uint64_t{h->next_free_fselem} + KALVOR_FSELEM_SIZE > h->fselem_size) {
    KV_LOG_UTIL(0, "More elements than the announced %u\n", ms->total_fselems);
    return SHM_MEMBE_ERR_BADARGS;
  }
  uint32_t off = h->next_free_fselem;
  fs_elem_t *e = elem_at(ms, off);
  std::memset(e, 0, sizeof *e);
  e->signature = FSELEMSIG;
  e->parent_offset = parent_offset;
  h->next_free_fselem += KALVOR_FSELEM_SIZE;
  ++ms->written_fselems;
  ste->jsonoffset = off;
  ste->stetype = STELEM_TYPE_FSELEM;
  return SHM_MEMBE_OK;
}

e_membe_shm_err create_nameelem(memsummary_t *ms, uint32_t fselem_offset, const char *name, size_t len) {
  kalvor_be_header_t *h = header(ms);
  uint64_t rec = KALVOR_NAMEELEM_HEAD_SIZE + uint64_t{len} + 1;
  if (len > 0xFFFF || uint64_t{ms->written_namelen} + len + 1 > ms->total_namelen ||
      h->next_free_nameelem + rec > h->nameelem_size) {
    KV_LOG_UTIL(0, "Name of %zu bytes beyond the announced name length %u\n", len, ms->total_namelen);
    return SHM_MEMBE_ERR_BADARGS;
  }
  uint8_t *r = section(ms, h->nameelem_offset) + h->next_free_nameelem;
  name_elem_t head{};
  head.name_len = static_cast<uint16_t>(len);
  head.signature = NAMESIG;
  head.hashval = permbe_fname_hash(name, len);
  std::memcpy(r, &head, sizeof head);
  std::memcpy(r + KALVOR_NAMEELEM_HEAD_SIZE, name, len);
  r[KALVOR_NAMEELEM_HEAD_SIZE + len] = 0;
  elem_at(ms, fselem_offset)->name_elem_offset = h->next_free_nameelem;
  h->next_free_nameelem += static_cast<uint32_t>(rec);
  ms->written_namelen += static_cast<uint32_t>(len + 1);
  return SHM_MEMBE_OK;
}

e_membe_shm_err create_child_list(memsummary_t *ms, uint32_t fselem_offset, uint32_t num_children) {
  kalvor_be_header_t *h = header(ms);
  uint64_t rec = KALVOR_CLIST_HEAD_SIZE + 4ull * num_children;
  if (h->next_free_list + rec > h->list_size) {
    KV_LOG_UTIL(0, "Child list of %u slots beyond the child-list section\n", num_children);
    return SHM_MEMBE_ERR_BADARGS;
  }
  uint32_t off = h->next_free_list;
  child_list_t *l = list_at(ms, off);
  l->signature = LISTSIG;
  l->num_children = num_children;
  l->next_index = 0;
  std::memset(l->children_offsets, 0, 4ull * num_children);
  elem_at(ms, fselem_offset)->clist_offset = off;
  h->next_free_list += static_cast<uint32_t>(rec);
  return SHM_MEMBE_OK;
}

e_membe_shm_err add_to_parentlist(memsummary_t *ms, uint32_t parent_offset, uint32_t child_offset) {
  fs_elem_t *parent = elem_at(ms, parent_offset);
  // A non-root element with clist_offset 0 has no list of its own (0 is the top-level list).
  if ((parent->flags & FSELEM_FLAG_NO_CHILDLIST) || (parent_offset != 0 && parent->clist_offset == 0) ||
      uint64_t{parent->clist_offset} + KALVOR_CLIST_HEAD_SIZE > header(ms)->next_free_list) {
    KV_LOG_UTIL(0, "Element %u has no child list\n", parent_offset);
    return SHM_MEMBE_ERR_LISTERR;
  }
  child_list_t *l = list_at(ms, parent->clist_offset);
  if (l->next_index >= l->num_children) {
    KV_LOG_UTIL(0, "More children than the announced %u\n", l->num_children);
    return SHM_MEMBE_ERR_LISTERR;
  }
  l->children_offsets[l->next_index++] = child_offset;
  elem_at(ms, child_offset)->parent_offset = parent_offset;
  return SHM_MEMBE_OK;
}

e_membe_shm_err ACL_2_membuf(const kalvor_acl_t *acl, void *buf, size_t room, uint32_t *len) {
  if (!acl || !buf || !len) return SHM_MEMBE_ERR_BADARGS;
  if (acl->version != KALVOR_ACL_VERSION) return SHM_MEMBE_ERR_VERSION_MISMATCH;
  uint64_t count = 0;
  for (const kalvor_ace_t *a = kalvor_acl_first(acl); a; a = kalvor_ace_next(a)) ++count;
  uint64_t need = KALVOR_BEACL_HEAD_SIZE + KALVOR_BEACE_SIZE * count;
  if (need > room) return SHM_MEMBE_ERR_BAD_ACL;
  auto *out = static_cast<uint8_t *>(buf);
  beacl_t head{ACLSIG, static_cast<uint32_t>(count)};
  std::memcpy(out, &head, sizeof head);
  uint8_t *at = out + KALVOR_BEACL_HEAD_SIZE;
  for (const kalvor_ace_t *a = kalvor_acl_first(acl); a; a = kalvor_ace_next(a), at += KALVOR_BEACE_SIZE) {
    if (a->trustee_type != ACE_TYPE_USER && a->trustee_type != ACE_TYPE_GROUP) return SHM_MEMBE_ERR_BAD_ACL;
    beace_t e{};
    e.idtype = a->trustee_type == ACE_TYPE_USER ? IDTYPE_UID : IDTYPE_GID;
    e.id = a->trustee;
    e.perm_mask = static_cast<uint16_t>(a->perm_mask);
    std::memcpy(at, &e, sizeof e);
  }
  *len = static_cast<uint32_t>(need);
  return SHM_MEMBE_OK;
}

}  // extern "C"
