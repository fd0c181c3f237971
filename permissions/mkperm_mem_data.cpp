// Pass 2: the data file streamed through a stack of parser states straight into the image.
//
// Every record append is checked against its section's end and against the totals the size
// file announced; a children array may not fill more slots than its NUMCHILDREN. Any grammar
// violation cancels the parse, and the caller then discards the image.
#include <cstddef>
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

kalvor_be_header_t *header(memsummary_t *ms) { return static_cast<kalvor_be_header_t *>(ms->membuf); }
uint8_t *section(memsummary_t *ms, uint32_t offset) { return static_cast<uint8_t *>(ms->membuf) + offset; }

// Offsets handed to these come from the builder's own stack, so they name written elements.
fs_elem_t *elem_at(memsummary_t *ms, uint32_t off) {
  return reinterpret_cast<fs_elem_t *>(section(ms, header(ms)->fselem_offset) + off);
}
child_list_t *list_at(memsummary_t *ms, uint32_t off) {
  return reinterpret_cast<child_list_t *>(section(ms, header(ms)->list_offset) + off);
}

// The data pass runs some forty callbacks per element, so its state stack is a plain array
// (one slot per open construct or pending key) rather than the context's linked stack, and
// the access list under construction is a flat run of image entries. Only one list is ever
// open: nothing below a STUSERSMAP element can open another node.
struct DataParse {
  memsummary_t *ms;
  bool complete = false;  // the top-level array closed
  jsonstack_t *stack = nullptr;
  size_t depth = 0, cap = 0;
  beace_t *aces = nullptr;  // the open list's entries, in the data file's order
  size_t naces = 0, ace_cap = 0;
  char acl_tag = 0;  // what a STUSERSMAP element's data points at while its list is open

  ~DataParse() {
    std::free(stack);
    std::free(aces);
  }
  jsonstack_t *top() { return depth ? &stack[depth - 1] : nullptr; }
  int state_of() { return depth ? stack[depth - 1].state : -1; }
  [[gnu::noinline]] bool grow_stack() {
    size_t n = cap ? cap * 2 : 64;
    auto *s = static_cast<jsonstack_t *>(std::realloc(stack, n * sizeof(jsonstack_t)));
    if (!s) return false;
    stack = s, cap = n;
    return true;
  }
  // Pushes a new element; with `from`, its offset, data and type are copied. NULL when memory
  // is short.
  jsonstack_t *push(int state, const jsonstack_t *from) {
    e_stelem_type type = STELEM_TYPE_INVALID;
    uint32_t off = 0;
    void *data = nullptr;
    if (from) type = from->stetype, off = from->jsonoffset, data = from->data;
    if (depth == cap && !grow_stack()) return nullptr;
    jsonstack_t *e = &stack[depth++];
    e->state = state;
    e->seen = 0;
    e->stetype = type;
    e->jsonoffset = off;
    e->data = data;
    return e;
  }
  // Appends an entry with mask 0 to the open list.
  bool add_ace(uint32_t idtype, uint32_t id) {
    if (naces == ace_cap) {
      size_t n = ace_cap ? ace_cap * 2 : 64;
      auto *a = static_cast<beace_t *>(std::realloc(aces, n * sizeof(beace_t)));
      if (!a) return false;
      aces = a, ace_cap = n;
    }
    beace_t &e = aces[naces++];
    e = beace_t{};
    e.idtype = idtype;
    e.id = id;
    return true;
  }
};

// The state of a key of the format, or PERMDATA_STATE_INVAL (exact, case-sensitive match).
// `lit` is the permdata_keys row's key, spelled out so that the comparison compiles to a few
// word compares.
template <size_t N>
inline int key_is(const unsigned char *key, size_t row, const char (&lit)[N]) {
  return std::memcmp(key, lit, N - 1) == 0 ? permdata_keys[row].state : PERMDATA_STATE_INVAL;
}
int key_state(const unsigned char *key, size_t len) {
  // By length, then against the permdata_keys row of that length (two rows share 3 and 8).
  switch (len) {
    case 3:
      return key[0] == 'D' ? key_is(key, 4, "DIR") : key_is(key, 6, "ACL");
    case 5:
      return key_is(key, 5, "USERS");
    case 6:
      return key_is(key, 7, "GROUPS");
    case 8:
      return key[0] == 'C' ? key_is(key, 0, "CHILDREN") : key_is(key, 2, "NUMUSERS");
    case 9:
      return key_is(key, 3, "NUMGROUPS");
    case 11:
      return key_is(key, 1, "NUMCHILDREN");
    default:
      return PERMDATA_STATE_INVAL;
  }
}

// Cold and out of line, so that the callbacks' usual paths stay small.
[[gnu::cold, gnu::noinline]] int cancel(int state) {
  KV_LOG_UTIL(0, "Invalid state %d\n", state);
  return 0;
}

[[gnu::cold, gnu::noinline]] int cancel_key(const unsigned char *key, size_t len, int state, int curst) {
  std::string k(reinterpret_cast<const char *>(key), len);
  KV_LOG_UTIL(0, "Invalid state %s state %d curst %d\n", k.c_str(), state, curst);
  return 0;
}

// Pops the top element when it has the expected state; a mismatch cancels the parse.
[[gnu::noinline]] bool pop_expect(DataParse *p, int state) {
  if (!p->depth || p->stack[p->depth - 1].state != state) {
    KV_LOG_UTIL(0, "state mismatch: expected %d, found %d\n", state, p->state_of());
    return false;
  }
  --p->depth;
  return true;
}
// Pops elements with the given states, top first, as pop_expect one by one would: the usual
// case in one check, a mismatch through pop_expect for its log line.
template <size_t N>
inline bool pop_expect_all(DataParse *p, const int (&states)[N]) {
  if (p->depth >= N) {
    const jsonstack_t *t = &p->stack[p->depth - 1];
    size_t i = 0;
    while (i < N && t[-static_cast<ptrdiff_t>(i)].state == states[i]) ++i;
    if (i == N) {
      p->depth -= N;
      return true;
    }
  }
  for (int st : states)
    if (!pop_expect(p, st)) return false;
  return true;
}

// ---- Callbacks ----

int cb_start_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = p->top();
  if (!t) {
    // The top-level array: the root element comes first, marked as not yet reached.
    if (p->complete || header(ms)->next_free_fselem != 0) return cancel(-1);
    jsonstack_t *e = p->push(PERMDATA_STATE_STCHILDARRAY, nullptr);
    if (!e || create_fselem(ms, e, FSELEM_ROOT_OFFSET) != SHM_MEMBE_OK) return 0;
    return 1;
  }
  switch (t->state) {
    case PERMDATA_STATE_CHILDREN:
      return p->push(PERMDATA_STATE_STCHILDARRAY, t) ? 1 : 0;
    case PERMDATA_STATE_ACL:
      return p->push(PERMDATA_STATE_STACLARRAY, t) ? 1 : 0;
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
    jsonstack_t *e = p->push(PERMDATA_STATE_STCHILDMAP, t);
    if (!e) return 0;
    e->stetype = STELEM_TYPE_FSELEM;
    e->jsonoffset = 0;
    return 1;
  }
  // The top-level array (STCHILDARRAY and its ENDNUMCHILDRENMAP alone on the stack) holds the
  // root and nothing else.
  if (p->depth == 2) {
    KV_LOG_UTIL(0, "More nodes than NUMCHILDREN at the top level\n");
    return cancel(t->state);
  }
  if (parent->flags & FSELEM_FLAG_NO_CHILDLIST) {
    KV_LOG_UTIL(0, "Node under an element announced with no children\n");
    return cancel(t->state);
  }
  jsonstack_t *e = p->push(PERMDATA_STATE_STCHILDMAP, t);
  if (!e || create_fselem(ms, e, o) != SHM_MEMBE_OK) return 0;
  return add_to_parentlist(ms, o, e->jsonoffset) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_start_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  jsonstack_t *t = p->top();
  if (!t) return cancel(-1);
  switch (t->state) {
    case PERMDATA_STATE_STCHILDARRAY:
      return p->push(PERMDATA_STATE_STNUMCHILDRENMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STACLARRAY:
      return p->push(PERMDATA_STATE_STNUMUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMUSERSMAP:
      return p->push(PERMDATA_STATE_STNUMGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMGROUPMAP: {
      jsonstack_t *e = p->push(PERMDATA_STATE_STUSERSMAP, t);
      if (!e) return 0;
      p->naces = 0;
      e->stetype = STELEM_TYPE_ACLELEM;
      e->data = &p->acl_tag;
      return 1;
    }
    case PERMDATA_STATE_ENDUSERSMAP:
      return p->push(PERMDATA_STATE_STGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_USERS:
      return p->push(PERMDATA_STATE_STUSERACLMAP, t) ? 1 : 0;
    case PERMDATA_STATE_GROUPS:
      return p->push(PERMDATA_STATE_STGROUPACLMAP, t) ? 1 : 0;
    case PERMDATA_STATE_ENDNUMCHILDRENMAP:
      return start_node(p, t);
    default:
      return cancel(t->state);
  }
}

int cb_map_key(void *ctx, const unsigned char *key, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  jsonstack_t *t = p->top();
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
    if (!p->add_ace(user ? IDTYPE_UID : IDTYPE_GID, id)) return 0;
    ++ms->written_aces;
    return p->push(user ? PERMDATA_STATE_USERID : PERMDATA_STATE_GROUPID, t) ? 1 : 0;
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
  return p->push(st, t) ? 1 : 0;
}

int cb_string(void *ctx, const unsigned char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  if (!p->depth) return cancel(-1);
  const jsonstack_t &e = p->stack[--p->depth];
  if (e.state != PERMDATA_STATE_NAME) return cancel(e.state);
  return create_nameelem(p->ms, e.jsonoffset, reinterpret_cast<const char *>(s), len) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_number(void *ctx, const char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  memsummary_t *ms = p->ms;
  if (!p->depth) return cancel(-1);
  const jsonstack_t &e = p->stack[--p->depth];
  int st = e.state;
  uint32_t o = e.jsonoffset;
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
    case PERMDATA_STATE_GROUPID:
      // The image keeps 16 bits of a mask; a wider one would change meaning there. The mask
      // belongs to the entry its key just added.
      if (!kv::mkperm::parse_u32(s, len, &v) || v > 0xFFFF || !e.data || !p->naces) return cancel(st);
      p->aces[p->naces - 1].perm_mask = static_cast<uint16_t>(v);
      return 1;
    default:
      return cancel(st);
  }
}

int cb_end_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  jsonstack_t *t = p->top();
  if (!t) return cancel(-1);
  switch (t->state) {
    case PERMDATA_STATE_STCHILDMAP: {
      constexpr uint32_t all = JSONSTACK_SEEN_DIR | JSONSTACK_SEEN_ACL | JSONSTACK_SEEN_CHILDREN;
      // Without its ACL or CHILDREN an element would point at another element's records.
      if (t->seen != all) {
        KV_LOG_UTIL(0, "Node without all of DIR, ACL and CHILDREN\n");
        return cancel(t->state);
      }
      --p->depth;
      return p->state_of() == PERMDATA_STATE_ENDNUMCHILDRENMAP ? 1 : cancel(p->state_of());
    }
    case PERMDATA_STATE_STNUMCHILDRENMAP:
      // Replaced by its end state, which keeps its element.
      if (!t->seen) return cancel(t->state);
      t->state = PERMDATA_STATE_ENDNUMCHILDRENMAP;
      t->seen = 0;
      return 1;
    case PERMDATA_STATE_STNUMUSERSMAP:
      return p->push(PERMDATA_STATE_ENDNUMUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STNUMGROUPMAP:
      return p->push(PERMDATA_STATE_ENDNUMGROUPMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STUSERSMAP:
      return p->push(PERMDATA_STATE_ENDUSERSMAP, t) ? 1 : 0;
    case PERMDATA_STATE_STUSERACLMAP:
      return pop_expect_all(p, {PERMDATA_STATE_STUSERACLMAP, PERMDATA_STATE_USERS}) ? 1 : 0;
    case PERMDATA_STATE_STGROUPACLMAP:
      return pop_expect_all(p, {PERMDATA_STATE_STGROUPACLMAP, PERMDATA_STATE_GROUPS}) ? 1 : 0;
    case PERMDATA_STATE_STGROUPMAP:
      return pop_expect_all(p, {PERMDATA_STATE_STGROUPMAP, PERMDATA_STATE_ENDUSERSMAP}) ? 1 : 0;
    default:
      return cancel(t->state);
  }
}

// The access array closes (its STUSERSMAP element already popped): the list goes into the
// access-list section, entries in the reverse of the data file's order.
int end_acl_array(DataParse *p, const void *acl) {
  memsummary_t *ms = p->ms;
  jsonstack_t *ng = p->top();
  if (!acl || !ng || ng->state != PERMDATA_STATE_ENDNUMGROUPMAP) return cancel(ng ? ng->state : -1);
  uint32_t o = ng->jsonoffset;
  kalvor_be_header_t *h = header(ms);
  uint64_t need = KALVOR_BEACL_HEAD_SIZE + uint64_t{KALVOR_BEACE_SIZE} * p->naces;
  if (need > h->acl_size - h->next_free_acl) {
    KV_LOG_UTIL(0, "Access list does not fit in the access-list section (%d)\n",
                static_cast<int>(SHM_MEMBE_ERR_BAD_ACL));
    return 0;
  }
  uint8_t *out = section(ms, h->acl_offset) + h->next_free_acl;
  beacl_t head{ACLSIG, static_cast<uint32_t>(p->naces)};
  std::memcpy(out, &head, sizeof head);
  uint8_t *at = out + KALVOR_BEACL_HEAD_SIZE;
  for (size_t i = p->naces; i-- > 0; at += KALVOR_BEACE_SIZE) std::memcpy(at, &p->aces[i], KALVOR_BEACE_SIZE);
  p->naces = 0;
  elem_at(ms, o)->acl_offset = h->next_free_acl;
  h->next_free_acl += static_cast<uint32_t>(need);
  static constexpr int k_acl_states[] = {PERMDATA_STATE_ENDNUMGROUPMAP, PERMDATA_STATE_STNUMGROUPMAP,
                                         PERMDATA_STATE_ENDNUMUSERSMAP,  PERMDATA_STATE_STNUMUSERSMAP,
                                         PERMDATA_STATE_STACLARRAY,      PERMDATA_STATE_ACL};
  if (!pop_expect_all(p, k_acl_states)) return 0;
  return p->state_of() == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(p->state_of());
}

int cb_end_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  if (!p->depth) return cancel(-1);
  const jsonstack_t &t = p->stack[--p->depth];
  int st = t.state;
  if (st == PERMDATA_STATE_STUSERSMAP) return end_acl_array(p, t.data);
  if (st != PERMDATA_STATE_ENDNUMCHILDRENMAP) return cancel(st);
  if (!pop_expect(p, PERMDATA_STATE_STCHILDARRAY)) return 0;
  if (!p->depth) {
    p->complete = true;
    return 1;
  }
  if (!pop_expect(p, PERMDATA_STATE_CHILDREN)) return 0;
  return p->state_of() == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(p->state_of());
}

int cb_reject(void *ctx) { return cancel(static_cast<DataParse *>(ctx)->state_of()); }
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
