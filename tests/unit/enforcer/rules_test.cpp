// The enforcer's building blocks: mask reduction, special names, path comparison, the switch to
// root and back, and the access-list lookup of one path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "kalvor_enforce.h"
#include "kalvor_manage_perms.h"
#include "perm_enforcer_internal.hpp"
#include "perm_image_writer.hpp"

namespace {

// Checks the parts the enforcer is built from one at a time. Access lists are written as short
// specs, turned into real lists and reduced to one mask for a given user. Lookups run on
// permission images built in memory, which must stay registered for as long as they are used. The
// identity tests change the effective ids of the whole process, so they need root and put the ids
// back afterwards.
struct AceSpec {
  e_ace_type type;
  uint32_t id;
  uint32_t mask;
  bool inherited;
};

// A decoded list with the entries in the given order.
kalvor_acl_t *make_acl(const std::vector<AceSpec> &aces) {
  kalvor_acl_t *acl = nullptr;
  create_empty_acl(&acl);
  for (auto it = aces.rbegin(); it != aces.rend(); ++it) {  // add_ace_to_acl prepends
    add_ace_to_acl(acl, it->type, it->id);
    // The entry just added is now the head, so its mask and inheritance are filled in here.
    kalvor_ace_t *head = kalvor_acl_first(acl);
    head->perm_mask = it->mask;
    head->ace_type = it->inherited ? KALVOR_ACE_INHERITED : KALVOR_ACE_EXPLICIT;
  }
  return acl;
}

// free_ACL releases the contents but not the list structure, which needs its own free. The pointer
// is dead afterwards.
void drop(kalvor_acl_t *acl) {
  free_ACL(acl);
  std::free(acl);
}

// The first entry for the user decides alone unless its mask is 0 or just navigate (8); then the
// masks of all matching groups are or-ed in, as in 8 | 1 = 9. Inherited entries that contain the
// navigate bit are passed over, even when it comes with others, as in 9.
TEST(MaskReduction, UserEntryGroupsAndInheritance) {
  gid_t gids[] = {500, 501};
  // The user is 1000 with primary group 100 and further groups 500 and 501, so entries for 1001 or
  // 502 must have no effect.
  process_trustees_t pts{};
  pts.euid = 1000;
  pts.egid = 100;
  pts.num_sup_gids = 2;
  pts.gids = gids;
  const e_ace_type U = ACE_TYPE_USER, G = ACE_TYPE_GROUP;
  struct Case {
    const char *what;
    std::vector<AceSpec> aces;
    uint32_t want;
  } cases[] = {
      {"empty list", {}, 0},
      {"user entry decides alone", {{U, 1000, 1, false}, {G, 500, 7, false}}, 1},
      {"first user entry wins", {{U, 1000, 3, false}, {U, 1000, 7, false}}, 3},
      {"other users do not count", {{U, 1001, 7, false}}, 0},
      {"groups of the user are or-ed", {{G, 500, 1, false}, {G, 501, 2, false}, {G, 502, 4, false}}, 3},
      {"primary group counts", {{G, 100, 3, false}}, 3},
      {"user navigate adds the groups", {{U, 1000, 8, false}, {G, 501, 1, false}}, 9},
      {"user zero falls to the groups", {{U, 1000, 0, false}, {G, 500, 7, false}}, 7},
      {"inherited navigate user entry is skipped", {{U, 1000, 8, true}, {U, 1000, 1, true}}, 1},
      {"inherited navigate group entry is skipped", {{G, 500, 8, true}, {G, 501, 9, true}}, 0},
      {"inherited entries without navigate count", {{U, 1000, 3, true}}, 3},
      {"explicit navigate counts", {{G, 500, 8, false}}, 8},
      {"ALL and UNDEF entries are not read", {{ACE_TYPE_ALL, 0, 7, false}, {ACE_TYPE_UNDEF, 1000, 7, false}}, 0},
  };
  for (const Case &c : cases) {
    kalvor_acl_t *acl = make_acl(c.aces);
    EXPECT_EQ(kv::enforce::reduce_mask(acl, &pts), c.want) << c.what;
    drop(acl);
  }
  // Having no list at all grants nothing, just like an empty one.
  EXPECT_EQ(kv::enforce::reduce_mask(nullptr, &pts), 0u);
}

// The listed names count at the top level and directly below Shared or Private, but no deeper. A
// path shorter than the name, such as .DS_Stor, does not match.
TEST(SpecialNames, ListedPlacesOnly) {
  struct Case {
    const char *path;
    int want;
  } cases[] = {
      {".DS_Store", 1},
      {".ds_store", 1},  // any ASCII case
      {".DS_Store.bak", 1},  // the names are prefixes
      {"._.DS_Store", 1},
      {".TemporaryItems/folders.501", 1},
      {".Trash-1000", 1},
      {"Shared/.DS_Store", 1},
      {"shared/.ds_store", 1},
      {"Private/.DS_Store", 1},
      {"Shared/projects/.DS_Store", 0},
      {"Private/alice/.DS_Store", 0},
      {".DS_Stor", 0},
      {"Shared/projects/x.sb-1234", 1},  // ".sb-" anywhere
      {".sb-", 1},
      {"x.SB-1", 0},  // the wildcard is case-sensitive
      {"sb-", 0},
      {"", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(is_special_folder_file(c.path), c.want) << c.path;
  EXPECT_EQ(is_special_folder_file(nullptr), 0);
}

TEST(PathCompare, AsciiCaseLengthAndMultibyte) {
  EXPECT_EQ(_paths_match("/kalvor", "/KALVOR"), 1);
  EXPECT_EQ(_paths_match("/kalvor", "/kalvor/"), 0);
  EXPECT_EQ(_paths_match("", ""), 1);
  EXPECT_EQ(_paths_match(nullptr, "a"), 0);
  // Eight characters include the slash, so this asks whether the path lies inside the folder.
  EXPECT_EQ(_paths_match_len("Private/alice", "private/", 8), 1);
  EXPECT_EQ(_paths_match_len("Private", "private/", 8), 0);  // ends before n characters
  // With seven the comparison stops before the slash, so the bare folder name matches.
  EXPECT_EQ(_paths_match_len("private", "private/", 7), 1);
  EXPECT_EQ(_paths_match_len("shared/x", "sharex/", 7), 0);
  // Non-ASCII where the strings first stop being plain ASCII in both: Samba's comparison decides.
  EXPECT_EQ(_paths_match("\xc3\x84pfel", "\xc3\xa4PFEL"), 1);  // Äpfel / äPFEL
  EXPECT_EQ(_paths_match("\xc3\x84pfel", "\xc3\x96pfel"), 0);  // Äpfel / Öpfel
  // Six characters reach through the slash, which is seven bytes here, and leave out the differing
  // a and b.
  EXPECT_EQ(_paths_match_len("\xc3\x84pfel/a", "\xc3\xa4PFEL/b", 6), 1);  // Samba counts characters
  // Non-ASCII in one string only: different.
  EXPECT_EQ(_paths_match("\xc3\x84", "A"), 0);
  // Unicode case rules fold the long s to a plain S, so a full Unicode comparison would take this
  // path for the shared folder.
  EXPECT_EQ(_paths_match_len("\xc5\xbfhared/x", "shared/", 7), 0);  // long s is not s here
}

// Runs as root only and skips otherwise. The ids belong to the process, so whatever a test leaves
// behind, even after a failed assertion, is reset before the next one.
class ChangeId : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    if (getegid() != 0) setegid(0);
    if (geteuid() != 0) seteuid(0);
  }
};

TEST_F(ChangeId, SwitchesToRootAndBack) {
  // The group has to change first: once the effective user is no longer root, the process may not
  // pick an arbitrary group.
  ASSERT_EQ(setegid(4242), 0);
  ASSERT_EQ(seteuid(4343), 0);
  _change_id(KV_CHANGE_ID_TO_ROOT);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  // Restoring brings back the ids found at the switch, 4343 and 4242, not fixed ones.
  _change_id(KV_CHANGE_ID_RESTORE);
  EXPECT_EQ(geteuid(), 4343u);
  EXPECT_EQ(getegid(), 4242u);
  // Nothing is saved between pairs: the next pair works the same.
  _change_id(KV_CHANGE_ID_TO_ROOT);
  EXPECT_EQ(geteuid(), 0u);
  _change_id(KV_CHANGE_ID_RESTORE);
  EXPECT_EQ(geteuid(), 4343u);
}

TEST_F(ChangeId, NestingIsAProgrammingError) {
  // The statement runs in a child process, so the switch to root does not reach this one. The
  // empty pattern accepts any message.
  EXPECT_DEATH(
      {
        _change_id(KV_CHANGE_ID_TO_ROOT);
        _change_id(KV_CHANGE_ID_TO_ROOT);
      },
      "");
  // Restoring without an earlier switch has nothing to go back to and also ends the process.
  EXPECT_DEATH(_change_id(KV_CHANGE_ID_RESTORE), "");
}

// An image in a buffer of exactly its size, recorded so that lookups are bounded by it.
struct Mapped {
  // The bytes are moved into the member before the body registers their address, so the recorded
  // address is that of the final buffer.
  explicit Mapped(std::vector<uint8_t> b) : bytes(std::move(b)) { kv_perm_map_register(bytes.data(), bytes.size()); }
  ~Mapped() { kv_perm_map_unregister(bytes.data()); }
  // Must not be resized while registered, since address and size were recorded once. Overwriting
  // bytes in place is fine.
  std::vector<uint8_t> bytes;
};

struct Got {
  int rc;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (id, ace_type)
};

// Copies the ids and types out and frees the list, so callers have nothing to release. After a
// refusal acl is still null and the entries stay empty.
Got lookup(const void *map, const char *path) {
  kalvor_acl_t *acl = nullptr;
  Got g{get_kalvor_acl(map, path, &acl), {}};
  if (acl) {
    for (const kalvor_ace_t *a = kalvor_acl_first(acl); a; a = kalvor_ace_next(a))
      g.entries.emplace_back(a->trustee, a->ace_type);
    drop(acl);
  }
  return g;
}

TEST(GetKalvorAcl, OwnListOrInheritedFromTheDeepestElement) {
  using namespace kvfix;
  // Shared has no entries of its own, Finance has two, the file below it has one, and Empty is a
  // folder with a child but no entries.
  Mapped m(build_image(dir("/", {group(100, 1)},
                           {dir("Shared", {},
                                {dir("Finance", {user(1000, 7), group(200, 8)},
                                     {leaf("q3.xlsx", {user(1001, 3)}), dir("Empty", {}, {leaf("x")})})})}))
               .bytes);
  using E = std::vector<std::pair<uint32_t, uint32_t>>;
  // The path differs in case from the stored Finance and is still found. In the pairs, 0 marks an
  // entry as stored and 1 one passed on as inherited.
  Got g = lookup(m.bytes.data(), "Shared/finance");  // a folder with a child list: as stored
  EXPECT_EQ(g.rc, SHM_MEMBE_OK);
  EXPECT_EQ(g.entries, (E{{1000, 0}, {200, 0}}));
  g = lookup(m.bytes.data(), "Shared/Finance/q3.xlsx");  // a file: its own list, inherited
  EXPECT_EQ(g.rc, SHM_MEMBE_OK_NAMEREMAPPED);
  EXPECT_EQ(g.entries, (E{{1001, 1}}));
  g = lookup(m.bytes.data(), "Shared/Finance/new/deeper");  // not in the map: the ancestor's
  EXPECT_EQ(g.rc, SHM_MEMBE_OK_NAMEREMAPPED);
  EXPECT_EQ(g.entries, (E{{1000, 1}, {200, 1}}));
  // The result code says the folder itself was found with its child list, but the entries come
  // from Finance and are therefore marked inherited.
  g = lookup(m.bytes.data(), "Shared/Finance/Empty");  // no entries of its own
  EXPECT_EQ(g.rc, SHM_MEMBE_OK);
  EXPECT_EQ(g.entries, (E{{1000, 1}, {200, 1}}));
  // The root's own entry comes back as inherited as well, with the remapped code.
  g = lookup(m.bytes.data(), "/");
  EXPECT_EQ(g.rc, SHM_MEMBE_OK_NAMEREMAPPED);
  EXPECT_EQ(g.entries, (E{{100, 1}}));
}

TEST(GetKalvorAcl, RefusesWithoutMapPathOrSoundImage) {
  using namespace kvfix;
  Mapped m(build_image(dir("/", {group(100, 1)}, {dir("Shared", {}, {leaf("x")})})).bytes);
  kalvor_acl_t *acl = nullptr;
  EXPECT_EQ(get_kalvor_acl(nullptr, "Shared", &acl), SHM_MEMBE_ERR_BADARGS);
  EXPECT_EQ(get_kalvor_acl(m.bytes.data(), "", &acl), SHM_MEMBE_ERR_BADARGS);
  EXPECT_EQ(get_kalvor_acl(m.bytes.data(), nullptr, &acl), SHM_MEMBE_ERR_BADARGS);
  // A refused call leaves the output pointer as it was, so there is nothing to free.
  EXPECT_EQ(acl, nullptr);
  // The image was registered while still intact, so the refusal shows that the signature is
  // checked at lookup and not just at registration.
  put_u32(m.bytes, layout::h_signature, 0xdeadbeef);
  EXPECT_EQ(get_kalvor_acl(m.bytes.data(), "Shared", &acl), SHM_MEMBE_ERR_BADARGS);
  EXPECT_EQ(acl, nullptr);
}

}  // namespace
