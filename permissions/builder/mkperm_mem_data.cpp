// Pass 2: the data file streamed through a stack of parser states straight into the image.
//
// Every record append is checked against its section's end and against the totals the size
// file announced; a children array may not fill more slots than its NUMCHILDREN. Any grammar
// violation cancels the parse, and the caller then discards the image.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kalvor_log.h"
#include "kalvor_mkperm.h"
#include "mkperm_mem_internal.hpp"

namespace kv::mkperm {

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

// Appends an element under parent_offset; its offset goes to *off.
e_membe_shm_err append_fselem(memsummary_t *ms, uint32_t parent_offset, uint32_t *off) {
  kalvor_be_header_t *h = header(ms);
  if (ms->written_fselems >= ms->total_fselems ||
      uint64_t{h->next_free_fselem} + KALVOR_FSELEM_SIZE > h->fselem_size) {
    KV_LOG_UTIL(0, "More elements than the announced %u\n", ms->total_fselems);
    return SHM_MEMBE_ERR_BADARGS;
  }
  *off = h->next_free_fselem;
  fs_elem_t *e = elem_at(ms, *off);
  std::memset(e, 0, sizeof *e);
  e->signature = FSELEMSIG;
  e->parent_offset = parent_offset;
  h->next_free_fselem += KALVOR_FSELEM_SIZE;
  ++ms->written_fselems;
  return SHM_MEMBE_OK;
}

// The data pass runs some forty callbacks per element, so each usual step is a table look-up
// and a store or two: the state stack is an array of small slots with a sentinel below the
// first (its state -1 stands for "empty"), so no callback tests for an empty stack first;
// what a state allows next comes from tables; everything rare is out of line. Only one access
// list is ever open (nothing below a STUSERSMAP element can open another node); its entries
// collect in a flat run.
struct Slot {
  int32_t state;
  uint32_t seen;        // node objects: JSONSTACK_SEEN_*; a NUMCHILDREN object: its key was read
  uint32_t jsonoffset;  // element-section offset of the element concerned
  uint32_t pad;
};

constexpr int k_none = -1;  // the sentinel's state: an empty stack

// A key whose value is a number or a string takes no slot of its own: its state replaces that
// of its object's slot (which keeps its element and key bits) until the value puts the object's
// state back. The stack reads as it would with the key's slot on top, for every check and log
// line, since nothing looks below a key whose value is a scalar; it saves a push and a pop on
// every key but ACL, CHILDREN, USERS and GROUPS.
constexpr bool scalar_key(int state) {
  return state == PERMDATA_STATE_NAME || state == PERMDATA_STATE_NUMCHILDREN || state == PERMDATA_STATE_NUMUSERS ||
         state == PERMDATA_STATE_NUMGROUPS || state == PERMDATA_STATE_USERID || state == PERMDATA_STATE_GROUPID;
}

struct DataParse {
  memsummary_t *ms;
  bool complete = false;  // the top-level array closed
  Slot *base = nullptr;   // base[0] is the sentinel
  Slot *sp = nullptr;     // top slot (the sentinel when empty)
  Slot *limit = nullptr;  // last usable slot
  beace_t *aces = nullptr;  // the open list's entries, in the data file's order
  size_t naces = 0, ace_cap = 0;
  // Entries the open list may take before an entry has to look further: the room in `aces`,
  // or fewer when the size file announced fewer entries still to come.
  size_t ace_end = 0;

  explicit DataParse(memsummary_t *m) : ms(m) {}
  ~DataParse() {
    std::free(base);
    std::free(aces);
  }
  bool init() {
    if (!grow()) return false;
    base[0] = Slot{k_none, 0, 0, 0};
    sp = base;
    return true;
  }
  size_t depth() const { return static_cast<size_t>(sp - base); }
  [[gnu::noinline]] bool grow() {
    size_t cap = base ? static_cast<size_t>(limit - base + 1) * 2 : 64;
    size_t d = base ? depth() : 0;
    auto *s = static_cast<Slot *>(std::realloc(base, cap * sizeof(Slot)));
    if (!s) return false;
    base = s, sp = s + d, limit = s + cap - 1;
    return true;
  }
  // Pushes a slot for `state` that concerns the same element as the top one: 1, or 0 when
  // memory is short. Growing is a tail call, so that the callbacks' usual path saves no
  // registers.
  int push(int state) {
    if (sp == limit) [[unlikely]]
      return grow_and_push(state);
    const uint32_t off = sp->jsonoffset;
    *++sp = Slot{state, 0, off, 0};
    return 1;
  }
  [[gnu::noinline]] int grow_and_push(int state) { return grow() ? push(state) : 0; }
  // A new access list opens; ms->written_aces counts the entries of the lists closed before it.
  void open_list() {
    naces = 0;
    const size_t left = ms->total_aces - ms->written_aces;
    ace_end = left < ace_cap ? left : ace_cap;
  }
  [[gnu::noinline]] bool grow_aces() {
    size_t n = ace_cap ? ace_cap * 2 : 64;
    auto *a = static_cast<beace_t *>(std::realloc(aces, n * sizeof(beace_t)));
    if (!a) return false;
    aces = a, ace_cap = n;
    return true;
  }
};

// ---- Keys ----

// The keys of the format with their states; permdata_keys is made from these rows.
constexpr permdata_key_t k_key_rows[8] = {
    {"CHILDREN", PERMDATA_STATE_CHILDREN}, {"NUMCHILDREN", PERMDATA_STATE_NUMCHILDREN},
    {"NUMUSERS", PERMDATA_STATE_NUMUSERS}, {"NUMGROUPS", PERMDATA_STATE_NUMGROUPS},
    {"DIR", PERMDATA_STATE_NAME},          {"USERS", PERMDATA_STATE_USERS},
    {"ACL", PERMDATA_STATE_ACL},           {"GROUPS", PERMDATA_STATE_GROUPS},
};

constexpr int k_states = PERMDATA_STATE_INVAL + 1;

// For each key state: the state its object must be in, and the node key bit it sets.
struct KeyRule {
  int8_t need;
  uint8_t seen;
};
constexpr KeyRule key_rule(int state) {
  switch (state) {
    case PERMDATA_STATE_NAME:
      return {PERMDATA_STATE_STCHILDMAP, JSONSTACK_SEEN_DIR};
    case PERMDATA_STATE_ACL:
      return {PERMDATA_STATE_STCHILDMAP, JSONSTACK_SEEN_ACL};
    case PERMDATA_STATE_CHILDREN:
      return {PERMDATA_STATE_STCHILDMAP, JSONSTACK_SEEN_CHILDREN};
    case PERMDATA_STATE_NUMCHILDREN:
      return {PERMDATA_STATE_STNUMCHILDRENMAP, 1};
    case PERMDATA_STATE_NUMUSERS:
      return {PERMDATA_STATE_STNUMUSERSMAP, 0};
    case PERMDATA_STATE_NUMGROUPS:
      return {PERMDATA_STATE_STNUMGROUPMAP, 0};
    case PERMDATA_STATE_USERS:
      return {PERMDATA_STATE_STUSERSMAP, 0};
    case PERMDATA_STATE_GROUPS:
      return {PERMDATA_STATE_STGROUPMAP, 0};
    default:
      return {-2, 0};  // no slot has state -2
  }
}

// Key to state through a perfect hash of (length, first byte) onto the rows, then one compare
// of the whole key in at most two word loads (keys are 3 to 11 bytes). A hash slot carries all
// that a key decides, so that a key costs one table load after the hash.
constexpr unsigned key_hash(size_t len, unsigned char first) { return (static_cast<unsigned>(len) + first * 3u) & 15u; }

struct KeySlot {
  uint8_t len;  // 0: no key hashes here
  int8_t state;
  KeyRule rule;
  char text[12];
};
struct KeyTable {
  KeySlot slot[16] = {};
};
constexpr KeyTable make_key_table() {
  KeyTable t;
  for (const permdata_key_t &row : k_key_rows) {
    size_t len = 0;
    while (row.key[len]) ++len;
    KeySlot &s = t.slot[key_hash(len, static_cast<unsigned char>(row.key[0]))];
    s.len = static_cast<uint8_t>(len);
    s.state = static_cast<int8_t>(row.state);
    s.rule = key_rule(row.state);
    for (size_t i = 0; i < len; ++i) s.text[i] = row.key[i];
  }
  return t;
}
constexpr KeyTable k_keys = make_key_table();
// Each row in a hash slot of its own.
static_assert([] {
  int used = 0;
  for (const KeySlot &s : k_keys.slot) used += s.len != 0;
  return used == 8;
}());

template <typename T>
inline T load(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Equal bytes of two strings of the same length (3 or more).
inline bool same_text(const unsigned char *a, const char *b, size_t len) {
  if (len >= 8)
    return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + len - 8) == load<uint64_t>(b + len - 8);
  if (len >= 4)
    return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + len - 4) == load<uint32_t>(b + len - 4);
  return load<uint16_t>(a) == load<uint16_t>(b) && a[len - 1] == static_cast<unsigned char>(b[len - 1]);
}

// The slot of a key of the format, or NULL (exact, case-sensitive match).
inline const KeySlot *find_key(const unsigned char *key, size_t len) {
  if (len < 3 || len > 11) return nullptr;
  const KeySlot &s = k_keys.slot[key_hash(len, key[0])];
  return s.len == len && same_text(key, s.text, len) ? &s : nullptr;
}
inline int key_state(const unsigned char *key, size_t len) {
  const KeySlot *s = find_key(key, len);
  return s ? s->state : static_cast<int>(PERMDATA_STATE_INVAL);
}

// What a key means in each state (indexed by state + 1): all objects but a node's hold exactly
// one key of the format, so that one compare with the key expected there decides.
enum class KeyKind : uint8_t { refuse, one, node, id };
struct KeyExpect {
  KeyKind kind;
  int8_t state;  // one: the key's state; id: the state of an entry's mask
  uint8_t seen;  // one: the bit its object records; id: the entry type
  uint8_t len;   // one: the key's length
  bool scalar;   // one: its value is a number (scalar_key)
  char text[12];
};
constexpr std::array<KeyExpect, k_states + 1> make_key_expect() {
  std::array<KeyExpect, k_states + 1> t{};
  for (auto &v : t) v = KeyExpect{KeyKind::refuse, 0, 0, 0, false, {}};
  t[1 + PERMDATA_STATE_STCHILDMAP].kind = KeyKind::node;
  t[1 + PERMDATA_STATE_STUSERACLMAP] = KeyExpect{KeyKind::id, PERMDATA_STATE_USERID, IDTYPE_UID, 0, false, {}};
  t[1 + PERMDATA_STATE_STGROUPACLMAP] = KeyExpect{KeyKind::id, PERMDATA_STATE_GROUPID, IDTYPE_GID, 0, false, {}};
  for (const permdata_key_t &row : k_key_rows) {
    const KeyRule r = key_rule(row.state);
    if (r.need == PERMDATA_STATE_STCHILDMAP) continue;
    KeyExpect &e = t[static_cast<size_t>(1 + r.need)];
    e.kind = KeyKind::one;
    e.state = static_cast<int8_t>(row.state);
    e.seen = r.seen;
    e.scalar = scalar_key(row.state);
    while (row.key[e.len]) {
      e.text[e.len] = row.key[e.len];
      ++e.len;
    }
  }
  return t;
}
constexpr auto k_key_expect = make_key_expect();
// Five objects of one key each, every key of the format but the node's three.
static_assert([] {
  int one = 0;
  for (const KeyExpect &e : k_key_expect) one += e.kind == KeyKind::one;
  return one == 5;
}());

// ---- Transitions ----

// What an opening brace does in each state (indexed by state + 1, the sentinel first): push the
// state given, or one of these.
constexpr int8_t k_refuse = -1, k_node = -2;
constexpr std::array<int8_t, k_states + 1> make_on_start_map() {
  std::array<int8_t, k_states + 1> t{};
  for (auto &v : t) v = k_refuse;
  t[1 + PERMDATA_STATE_STCHILDARRAY] = PERMDATA_STATE_STNUMCHILDRENMAP;
  t[1 + PERMDATA_STATE_STACLARRAY] = PERMDATA_STATE_STNUMUSERSMAP;
  t[1 + PERMDATA_STATE_ENDNUMUSERSMAP] = PERMDATA_STATE_STNUMGROUPMAP;
  t[1 + PERMDATA_STATE_ENDNUMGROUPMAP] = PERMDATA_STATE_STUSERSMAP;
  t[1 + PERMDATA_STATE_ENDUSERSMAP] = PERMDATA_STATE_STGROUPMAP;
  t[1 + PERMDATA_STATE_USERS] = PERMDATA_STATE_STUSERACLMAP;
  t[1 + PERMDATA_STATE_GROUPS] = PERMDATA_STATE_STGROUPACLMAP;
  t[1 + PERMDATA_STATE_ENDNUMCHILDRENMAP] = k_node;
  return t;
}
constexpr auto k_on_start_map = make_on_start_map();

// What a closing brace does in each state (indexed by state + 1).
enum class EndMap : uint8_t { refuse, push_end, pop_two, numchildren, node };
struct EndMapRule {
  EndMap kind;
  int8_t state;  // push_end: the end state pushed; pop_two: the state expected below the top
};
constexpr std::array<EndMapRule, k_states + 1> make_on_end_map() {
  std::array<EndMapRule, k_states + 1> t{};
  for (auto &v : t) v = EndMapRule{EndMap::refuse, 0};
  t[1 + PERMDATA_STATE_STNUMUSERSMAP] = {EndMap::push_end, PERMDATA_STATE_ENDNUMUSERSMAP};
  t[1 + PERMDATA_STATE_STNUMGROUPMAP] = {EndMap::push_end, PERMDATA_STATE_ENDNUMGROUPMAP};
  t[1 + PERMDATA_STATE_STUSERSMAP] = {EndMap::push_end, PERMDATA_STATE_ENDUSERSMAP};
  t[1 + PERMDATA_STATE_STUSERACLMAP] = {EndMap::pop_two, PERMDATA_STATE_USERS};
  t[1 + PERMDATA_STATE_STGROUPACLMAP] = {EndMap::pop_two, PERMDATA_STATE_GROUPS};
  t[1 + PERMDATA_STATE_STGROUPMAP] = {EndMap::pop_two, PERMDATA_STATE_ENDUSERSMAP};
  t[1 + PERMDATA_STATE_STNUMCHILDRENMAP] = {EndMap::numchildren, 0};
  t[1 + PERMDATA_STATE_STCHILDMAP] = {EndMap::node, 0};
  return t;
}
constexpr auto k_on_end_map = make_on_end_map();

// ---- Refusals (cold, out of line, so that the callbacks' usual paths stay small) ----

[[gnu::cold, gnu::noinline]] int cancel(int state) {
  KV_LOG_UTIL(0, "Invalid state %d\n", state);
  return 0;
}

[[gnu::cold, gnu::noinline]] int cancel_key(const unsigned char *key, size_t len, int state, int curst) {
  std::string k(reinterpret_cast<const char *>(key), len);
  KV_LOG_UTIL(0, "Invalid state %s state %d curst %d\n", k.c_str(), state, curst);
  return 0;
}

[[gnu::cold, gnu::noinline]] bool pop_mismatch(const DataParse *p, int state) {
  KV_LOG_UTIL(0, "state mismatch: expected %d, found %d\n", state, p->sp->state);
  return false;
}
// Pops the top slot when it has the expected state; a mismatch logs and cancels the parse.
inline bool pop_expect(DataParse *p, int state) {
  if (p->sp->state != state) [[unlikely]]
    return pop_mismatch(p, state);
  --p->sp;
  return true;
}
// Pops slots with the given states, top first, as pop_expect one by one would: the usual case
// in one pass, a mismatch through pop_expect for its log line. The sentinel never matches.
template <size_t N>
inline bool pop_expect_all(DataParse *p, const int (&states)[N]) {
  size_t i = 0;
  while (i < N && p->sp[-static_cast<ptrdiff_t>(i)].state == states[i]) ++i;
  if (i == N) {
    p->sp -= N;
    return true;
  }
  for (int st : states)
    if (!pop_expect(p, st)) return false;
  return true;
}

// ---- Callbacks ----

[[gnu::noinline]] int start_top_level(DataParse *p) {
  memsummary_t *ms = p->ms;
  // The top-level array: the root element comes first, marked as not yet reached.
  if (p->complete || header(ms)->next_free_fselem != 0) return cancel(k_none);
  if (!p->push(PERMDATA_STATE_STCHILDARRAY)) return 0;
  return append_fselem(ms, FSELEM_ROOT_OFFSET, &p->sp->jsonoffset) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_start_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  switch (p->sp->state) {
    case PERMDATA_STATE_CHILDREN:
      return p->push(PERMDATA_STATE_STCHILDARRAY);
    case PERMDATA_STATE_ACL:
      return p->push(PERMDATA_STATE_STACLARRAY);
    case k_none:
      return start_top_level(p);
    default:
      return cancel(p->sp->state);
  }
}

// A node object begins in a children array whose NUMCHILDREN is known.
[[gnu::noinline]] int start_node(DataParse *p) {
  memsummary_t *ms = p->ms;
  const uint32_t o = p->sp->jsonoffset;
  fs_elem_t *parent = elem_at(ms, o);
  if (o == 0 && parent->parent_offset == FSELEM_ROOT_OFFSET) {
    parent->parent_offset = FSELEM_ROOT_OFFSET2;
    parent->flags |= FSELEM_FLAG_ROOT;
    return p->push(PERMDATA_STATE_STCHILDMAP);
  }
  // The top-level array (STCHILDARRAY and its ENDNUMCHILDRENMAP alone on the stack) holds the
  // root and nothing else.
  if (p->depth() == 2) {
    KV_LOG_UTIL(0, "More nodes than NUMCHILDREN at the top level\n");
    return cancel(p->sp->state);
  }
  if (parent->flags & FSELEM_FLAG_NO_CHILDLIST) {
    KV_LOG_UTIL(0, "Node under an element announced with no children\n");
    return cancel(p->sp->state);
  }
  if (!p->push(PERMDATA_STATE_STCHILDMAP)) return 0;
  if (append_fselem(ms, o, &p->sp->jsonoffset) != SHM_MEMBE_OK) return 0;
  return add_to_parentlist(ms, o, p->sp->jsonoffset) == SHM_MEMBE_OK ? 1 : 0;
}

int cb_start_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  const int next = k_on_start_map[static_cast<size_t>(p->sp->state + 1)];
  if (next >= 0) {
    if (next == PERMDATA_STATE_STUSERSMAP) p->open_list();
    return p->push(next);
  }
  return next == k_node ? start_node(p) : cancel(p->sp->state);
}

[[gnu::cold, gnu::noinline]] int refuse_key(const DataParse *p, const unsigned char *key, size_t len);

// An entry that found no room: the announced total is reached, or `aces` grows.
[[gnu::noinline]] int id_key_room(DataParse *p, uint32_t idtype, uint32_t id, int next) {
  memsummary_t *ms = p->ms;
  if (uint64_t{ms->written_aces} + p->naces >= ms->total_aces) {
    KV_LOG_UTIL(0, "More access entries than the announced %u\n", ms->total_aces);
    return 0;
  }
  if (!p->grow_aces()) return 0;
  const size_t left = ms->total_aces - ms->written_aces;
  p->ace_end = left < p->ace_cap ? left : p->ace_cap;
  p->aces[p->naces++] = beace_t{idtype, id, 0, 0};
  p->sp->state = next;
  return 1;
}

// A uid or gid key in a USERS or GROUPS object: decimal only, and no more entries than announced.
inline int id_key(DataParse *p, const unsigned char *key, size_t len, uint32_t idtype, int next) {
  uint32_t id = 0;
  if (!kv::mkperm::parse_u32(reinterpret_cast<const char *>(key), len, &id)) [[unlikely]]
    return refuse_key(p, key, len);
  if (p->naces == p->ace_end) [[unlikely]]
    return id_key_room(p, idtype, id, next);
  p->aces[p->naces++] = beace_t{idtype, id, 0, 0};
  p->sp->state = next;
  return 1;
}

[[gnu::cold, gnu::noinline]] int refuse_key(const DataParse *p, const unsigned char *key, size_t len) {
  return cancel_key(key, len, key_state(key, len), p->sp->state);
}

int cb_map_key(void *ctx, const unsigned char *key, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  Slot *t = p->sp;
  const KeyExpect &x = k_key_expect[static_cast<size_t>(t->state + 1)];
  // Tested in the order of how often they come: five keys of this kind per element.
  if (x.kind == KeyKind::one) {
    // A NUMCHILDREN object has its one key once.
    if (len != x.len || !same_text(key, x.text, len) || (t->seen & x.seen)) [[unlikely]]
      return refuse_key(p, key, len);
    t->seen |= x.seen;
    if (x.scalar) {
      t->state = x.state;
      return 1;
    }
    return p->push(x.state);
  }
  if (x.kind == KeyKind::id) return id_key(p, key, len, x.seen, x.state);
  if (x.kind != KeyKind::node) [[unlikely]]
    return refuse_key(p, key, len);
  // A node has each of its keys once.
  const KeySlot *k = find_key(key, len);
  if (!k || k->rule.need != PERMDATA_STATE_STCHILDMAP || (t->seen & k->rule.seen)) [[unlikely]]
    return refuse_key(p, key, len);
  t->seen |= k->rule.seen;
  if (k->state == PERMDATA_STATE_NAME) {
    t->state = PERMDATA_STATE_NAME;
    return 1;
  }
  return p->push(k->state);
}

int cb_string(void *ctx, const unsigned char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  Slot *t = p->sp;
  if (t->state != PERMDATA_STATE_NAME) return cancel(t->state);
  t->state = PERMDATA_STATE_STCHILDMAP;
  return create_nameelem(p->ms, t->jsonoffset, reinterpret_cast<const char *>(s), len) == SHM_MEMBE_OK ? 1 : 0;
}

[[gnu::noinline]] int numchildren(DataParse *p, uint32_t o, const char *s, size_t len) {
  memsummary_t *ms = p->ms;
  uint32_t v = 0;
  if (!kv::mkperm::parse_u32(s, len, &v)) return cancel(PERMDATA_STATE_NUMCHILDREN);
  fs_elem_t *el = elem_at(ms, o);
  const bool top_level = o == 0 && el->parent_offset == FSELEM_ROOT_OFFSET;
  // The top-level array announces exactly the root.
  if (top_level && v != 1) return cancel(PERMDATA_STATE_NUMCHILDREN);
  if (v == 0) {
    el->flags |= FSELEM_FLAG_NO_CHILDLIST;
    return 1;
  }
  return create_child_list(ms, o, v) == SHM_MEMBE_OK ? 1 : 0;
}

// The value of a NUMUSERS, NUMGROUPS or NUMCHILDREN key; its object's state comes back.
[[gnu::noinline]] int other_number(DataParse *p, const char *s, size_t len) {
  Slot *t = p->sp;
  switch (t->state) {
    case PERMDATA_STATE_NUMUSERS:
      t->state = PERMDATA_STATE_STNUMUSERSMAP;
      return 1;  // read, not used: the entries come from the objects
    case PERMDATA_STATE_NUMGROUPS:
      t->state = PERMDATA_STATE_STNUMGROUPMAP;
      return 1;
    case PERMDATA_STATE_NUMCHILDREN:
      t->state = PERMDATA_STATE_STNUMCHILDRENMAP;
      return numchildren(p, t->jsonoffset, s, len);
    default:
      return cancel(t->state);
  }
}

int cb_number(void *ctx, const char *s, size_t len) {
  auto *p = static_cast<DataParse *>(ctx);
  const int st = p->sp->state;
  if (st != PERMDATA_STATE_USERID && st != PERMDATA_STATE_GROUPID) return other_number(p, s, len);
  // USERID and GROUPID are two apart, as are the USERS and GROUPS objects' states.
  static_assert(PERMDATA_STATE_GROUPID - PERMDATA_STATE_USERID == PERMDATA_STATE_STGROUPACLMAP - PERMDATA_STATE_STUSERACLMAP);
  p->sp->state = st - PERMDATA_STATE_USERID + PERMDATA_STATE_STUSERACLMAP;
  // The image keeps 16 bits of a mask; a wider one would change meaning there. The mask
  // belongs to the entry its key just added. Masks are one digit as a rule.
  uint32_t v = len == 1 ? static_cast<unsigned char>(s[0]) - uint32_t{'0'} : 10;
  if (v > 9) [[unlikely]]
    if (!kv::mkperm::parse_u32(s, len, &v) || v > 0xFFFF) return cancel(st);
  if (!p->naces) [[unlikely]]
    return cancel(st);
  p->aces[p->naces - 1].perm_mask = static_cast<uint16_t>(v);
  return 1;
}

// A node object closes: it must have had all three keys, and sit in a children array.
[[gnu::noinline]] int end_node(DataParse *p) {
  constexpr uint32_t all = JSONSTACK_SEEN_DIR | JSONSTACK_SEEN_ACL | JSONSTACK_SEEN_CHILDREN;
  // Without its ACL or CHILDREN an element would point at another element's records.
  if (p->sp->seen != all) {
    KV_LOG_UTIL(0, "Node without all of DIR, ACL and CHILDREN\n");
    return cancel(p->sp->state);
  }
  --p->sp;
  return p->sp->state == PERMDATA_STATE_ENDNUMCHILDRENMAP ? 1 : cancel(p->sp->state);
}

[[gnu::noinline]] int pop_two_mismatch(DataParse *p, int below) {
  --p->sp;
  return pop_expect(p, below) ? 1 : 0;
}

int cb_end_map(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  Slot *t = p->sp;
  const EndMapRule r = k_on_end_map[static_cast<size_t>(t->state + 1)];
  switch (r.kind) {
    case EndMap::push_end:
      return p->push(r.state);
    case EndMap::pop_two:
      if (t[-1].state != r.state) [[unlikely]]
        return pop_two_mismatch(p, r.state);
      p->sp -= 2;
      return 1;
    case EndMap::numchildren:
      // Replaced by its end state, which keeps its element.
      if (!t->seen) return cancel(t->state);
      t->state = PERMDATA_STATE_ENDNUMCHILDRENMAP;
      t->seen = 0;
      return 1;
    case EndMap::node:
      return end_node(p);
    default:
      return cancel(t->state);
  }
}

// The access array closes (its STUSERSMAP slot already popped): the list goes into the
// access-list section, entries in the reverse of the data file's order.
[[gnu::noinline]] int end_acl_array(DataParse *p) {
  memsummary_t *ms = p->ms;
  const Slot *ng = p->sp;
  if (ng->state != PERMDATA_STATE_ENDNUMGROUPMAP) return cancel(ng->state);
  const uint32_t o = ng->jsonoffset;
  kalvor_be_header_t *h = header(ms);
  const uint64_t need = KALVOR_BEACL_HEAD_SIZE + uint64_t{KALVOR_BEACE_SIZE} * p->naces;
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
  ms->written_aces += static_cast<uint32_t>(p->naces);
  p->naces = 0;
  elem_at(ms, o)->acl_offset = h->next_free_acl;
  h->next_free_acl += static_cast<uint32_t>(need);
  static constexpr int k_acl_states[] = {PERMDATA_STATE_ENDNUMGROUPMAP, PERMDATA_STATE_STNUMGROUPMAP,
                                         PERMDATA_STATE_ENDNUMUSERSMAP,  PERMDATA_STATE_STNUMUSERSMAP,
                                         PERMDATA_STATE_STACLARRAY,      PERMDATA_STATE_ACL};
  if (!pop_expect_all(p, k_acl_states)) return 0;
  return p->sp->state == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(p->sp->state);
}

// A children array closes (its ENDNUMCHILDRENMAP slot already popped).
[[gnu::noinline]] int end_children_array(DataParse *p) {
  if (!pop_expect(p, PERMDATA_STATE_STCHILDARRAY)) return 0;
  if (p->sp == p->base) {
    p->complete = true;
    return 1;
  }
  if (!pop_expect(p, PERMDATA_STATE_CHILDREN)) return 0;
  return p->sp->state == PERMDATA_STATE_STCHILDMAP ? 1 : cancel(p->sp->state);
}

int cb_end_array(void *ctx) {
  auto *p = static_cast<DataParse *>(ctx);
  const int st = p->sp->state;
  if (st == k_none) return cancel(k_none);
  --p->sp;
  if (st == PERMDATA_STATE_STUSERSMAP) return end_acl_array(p);
  if (st == PERMDATA_STATE_ENDNUMCHILDRENMAP) return end_children_array(p);
  return cancel(st);
}

int cb_reject(void *ctx) { return cancel(static_cast<DataParse *>(ctx)->sp->state); }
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
  if (!p.init()) return SHM_MEMBE_ERR_NOMEM;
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

const permdata_key_t permdata_keys[8] = {k_key_rows[0], k_key_rows[1], k_key_rows[2], k_key_rows[3],
                                         k_key_rows[4], k_key_rows[5], k_key_rows[6], k_key_rows[7]};

e_membe_shm_err create_fselem(memsummary_t *ms, jsonstack_t *ste, uint32_t parent_offset) {
  uint32_t off = 0;
  e_membe_shm_err r = append_fselem(ms, parent_offset, &off);
  if (r != SHM_MEMBE_OK) return r;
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
