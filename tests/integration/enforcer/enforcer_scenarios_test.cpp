// The permission decision on a real map and a real folder tree, for real accounts: an
// administrator, power users with and without entries, a standard user, and the owner of a
// Private folder. Each case runs with the process switched to the user, as in a connection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unistd.h>

#include "grouplist_writer.hpp"
#include "kalvor_enforce.h"
#include "kalvor_grouplist.h"
#include "kalvor_session.h"
#include "test_env.hpp"
#include "world.hpp"

namespace {

using namespace kvworld;
using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;

constexpr uint32_t kAdmins = 7001, kPowerUsers = 7002, kFinance = 7100, kViewers = 7101;
constexpr int NAV = 1;

struct Case {
  const char *who;
  std::string path;  // below the share root, or absolute when it starts with "/"
  e_fsop_type_t op;
  e_vfs_enforce_perms_t want;
  int nav = 0;
};

class EnforcerScenarios : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    debug_printf_set_stream(nullptr);  // the group dump of every reload is not what is tested
    for (const char *name : {"kvadmin", "alice", "bob", "carol", "dave"}) users_[name] = add_user(name);
    mkdir("/etc/kalvor", 0755);
    kvfixture::GroupListWriter gl;
    gl.reserved(KALVOR_ADMINS_GROUP, kAdmins).reserved(KALVOR_POWERUSERS_GROUP, kPowerUsers);
    gl.user("kvadmin", {kAdmins});
    gl.user("ALICE", {kPowerUsers, kFinance});  // names match without regard to case
    gl.user("bob", {kPowerUsers});
    gl.user("carol", {kFinance});  // in a group with entries, but neither admin nor power user
    gl.user("dave", {kPowerUsers, kViewers});
    ASSERT_TRUE(gl.write(KALVOR_GROUPLIST_PATH));

    make_dir("/kalvor/Shared");
    make_dir("/kalvor/Shared/Finance");
    make_file("/kalvor/Shared/Finance/q3.xlsx");
    make_dir("/kalvor/Shared/Finance/Reports");
    make_file("/kalvor/Shared/Finance/Reports/r.txt");
    // Closed to the users themselves: only the decision's switch to root sees inside.
    make_dir("/kalvor/Shared/Finance/Locked", 0, 0700);
    make_file("/kalvor/Shared/Finance/Locked/l.txt");
    make_dir("/kalvor/Shared/NavOnly");
    make_dir("/kalvor/Shared/NavOnly/Inner");
    make_dir("/kalvor/Shared/NavOnly/NotInMap");
    make_dir("/kalvor/Shared/Viewer");
    make_file("/kalvor/Shared/Viewer/v.txt");
    make_file("/kalvor/Shared/stray.txt");
    make_file("/kalvor/Shared/.DS_Store");
    make_file("/kalvor/root.txt");
    make_file("/kalvor/.DS_Store");
    make_dir("/kalvor/Other");
    make_dir("/kalvor/Private");
    make_file("/kalvor/Private/stray.txt");
    // Only its owner (and root) can even look into a user folder.
    make_dir("/kalvor/Private/alice", users_["alice"].uid, 0700);
    make_file("/kalvor/Private/alice/notes.txt", users_["alice"].uid, 0600);
    load_map(tree(1));
  }

  static void TearDownTestSuite() { unload_maps(); }

  // The cloud's view: Finance read-write for its group and read-only for bob, a folder where
  // bob may only navigate, and one for viewers. `bob_finance` is bob's mask on Finance.
  static kvfix::Node tree(uint16_t bob_finance) {
    const uint32_t bob = users_["bob"].uid;
    return dir("/", {},
               {dir("Shared", {},
                    {dir("Finance", {group(kFinance, 3), user(bob, bob_finance)},
                         {leaf("q3.xlsx"), dir("Reports", {}, {leaf("r.txt")})}),
                     dir("NavOnly", {user(bob, 8)}, {dir("Inner", {}, {leaf("deep.txt")})}),
                     dir("Viewer", {group(kViewers, 16)}, {leaf("v.txt")})}),
                leaf("Private")});
  }

  static e_vfs_enforce_perms_t decide(const char *who, const std::string &path, e_fsop_type_t op, int *nav) {
    Session s(users_.at(who));
    std::string full = !path.empty() && path[0] == '/' ? path : "/kalvor/" + path;
    AsUser as(users_.at(who));
    *nav = -1;
    e_vfs_enforce_perms_t v = vfs_enforce_perms("/kalvor", full.c_str(), op, s.trustees(), 0, nav);
    // Whatever the verdict: the identity is the user's again, the map is let go.
    EXPECT_EQ(geteuid(), users_.at(who).uid) << path;
    EXPECT_EQ(s.trustees()->is_global_map_in_use, 0) << path;
    return v;
  }

  static void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      int nav = -1;
      EXPECT_EQ(decide(c.who, c.path, c.op, &nav), c.want) << c.who << " op " << c.op << " on " << c.path;
      EXPECT_EQ(nav, c.nav) << c.who << " op " << c.op << " on " << c.path;
    }
    // At most the current table stays attached between decisions.
    for (const Segment &seg : segments()) EXPECT_LE(seg.nattch, 1) << seg.id;
  }

  static std::map<std::string, User> users_;
};

std::map<std::string, User> EnforcerScenarios::users_;

TEST_F(EnforcerScenarios, ShareRootIsEverybodys) {
  std::vector<Case> cases;
  for (const char *who : {"kvadmin", "alice", "carol"})
    for (const char *root : {"/kalvor", "/KALVOR", "/kalvor/", "/kalvor/.", "/kalvor//", "/kalvor/Shared/.."})
      cases.push_back({who, root, FSOP_STAT, KVPERMS_HAS_PERMS});
  cases.push_back({"carol", "/kalvor", FSOP_OPENDIR, KVPERMS_HAS_PERMS});
  check(cases);
}

TEST_F(EnforcerScenarios, StandardUserIsRefusedBelowTheRoot) {
  check({
      {"carol", "Shared", FSOP_STAT, KVPERMS_MIN},
      {"carol", "Shared/Finance", FSOP_OPENDIR, KVPERMS_MIN},  // her group's entries do not help
      {"carol", "Shared/Finance/q3.xlsx", FSOP_OPEN_READ, KVPERMS_MIN},
      {"carol", ".DS_Store", FSOP_STAT, KVPERMS_MIN},  // special names neither
      {"carol", "Shared/NavOnly/Inner", FSOP_OPEN_READ, KVPERMS_MIN},
      {"carol", "Private", FSOP_STAT, KVPERMS_MIN},
  });
}

TEST_F(EnforcerScenarios, AdministratorHoldsEverythingInShared) {
  check({
      {"kvadmin", "Shared/Finance/Reports", FSOP_RMDIR, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared/Finance/q3.xlsx", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared/Finance/q3.xlsx", FSOP_UNLINK, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared/NavOnly/Inner", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared/Finance", FSOP_RENAME_SRC, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared/NewTop", FSOP_MKDIR, KVPERMS_HAS_PERMS},
  });
}

TEST_F(EnforcerScenarios, PowerUsersFollowTheirEntries) {
  check({
      {"alice", "Shared/Finance", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance/q3.xlsx", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance/q3.xlsx", FSOP_OPEN_WRITE, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance/q3.xlsx", FSOP_UNLINK, KVPERMS_NO_PERM},  // read-write, no delete
      {"alice", "Shared/Finance/new.txt", FSOP_CREATE, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance/Reports/sub", FSOP_MKDIR, KVPERMS_HAS_PERMS},  // inherited from Finance
      {"alice", "Shared/Finance/Reports", FSOP_RMDIR, KVPERMS_NO_PERM},
      {"alice", "Shared/Finance/Locked/l.txt", FSOP_OPEN_WRITE, KVPERMS_HAS_PERMS},  // a file, seen as root
      {"alice", "Shared/Finance/Locked/l.txt", FSOP_UNLINK, KVPERMS_NO_PERM},
      {"alice", "Shared/NavOnly", FSOP_OPENDIR, KVPERMS_NO_PERM},  // no entry at all
      {"bob", "Shared/Finance", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"bob", "Shared/Finance/q3.xlsx", FSOP_OPEN_WRITE, KVPERMS_NO_PERM},  // read-only
      {"bob", "Shared/Finance/new.txt", FSOP_CREATE, KVPERMS_NO_PERM},
      {"bob", "Shared/Finance/q3.xlsx", FSOP_OPEN_READ, KVPERMS_HAS_PERMS},
  });
}

TEST_F(EnforcerScenarios, NavigationIsNeverInherited) {
  check({
      // An explicit navigate entry opens the folder, and says so.
      {"bob", "Shared/NavOnly", FSOP_OPENDIR, KVPERMS_HAS_PERMS, NAV},
      {"bob", "Shared/NavOnly", FSOP_STAT, KVPERMS_HAS_PERMS, NAV},
      {"dave", "Shared/Viewer", FSOP_OPENDIR, KVPERMS_HAS_PERMS, NAV},  // viewer-only likewise
      {"alice", "Shared/Finance", FSOP_OPENDIR, KVPERMS_HAS_PERMS},     // real rights: no flag
      // Below it the inherited navigate entry grants nothing, in the map or not.
      {"bob", "Shared/NavOnly/Inner", FSOP_OPENDIR, KVPERMS_NO_PERM},
      {"bob", "Shared/NavOnly/Inner", FSOP_STAT, KVPERMS_NO_PERM},
      {"bob", "Shared/NavOnly/NotInMap", FSOP_OPENDIR, KVPERMS_NO_PERM},
      {"bob", "Shared/NavOnly/newdir", FSOP_MKDIR, KVPERMS_NO_PERM},
  });
}

TEST_F(EnforcerScenarios, FilesDirectlyInSharedOrTheRootAreRefusedUnlessSpecial) {
  check({
      {"alice", "Shared/stray.txt", FSOP_STAT, KVPERMS_NO_PERM},
      {"kvadmin", "Shared/stray.txt", FSOP_OPEN_READ, KVPERMS_NO_PERM},
      {"alice", "Shared/.DS_Store", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"kvadmin", "root.txt", FSOP_STAT, KVPERMS_NO_PERM},
      {"kvadmin", "root.txt", FSOP_UNLINK, KVPERMS_NO_PERM},
      {"alice", ".DS_Store", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"alice", ".DS_Store", FSOP_CREATE, KVPERMS_HAS_PERMS},
      {"kvadmin", "Other", FSOP_OPENDIR, KVPERMS_NO_PERM},  // unknown folder under the root
      {"kvadmin", "Other/x", FSOP_STAT, KVPERMS_NO_PERM},
      {"alice", "Shared", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"kvadmin", "Shared", FSOP_RMDIR, KVPERMS_NO_PERM},  // the system folders stay
      {"alice", "Private", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"kvadmin", "Private", FSOP_RENAME_SRC, KVPERMS_NO_PERM},
      // Special only where listed; ".sb-" anywhere.
      {"bob", "Shared/Finance/.DS_Store", FSOP_CREATE, KVPERMS_NO_PERM},
      {"bob", "Shared/Finance/doc.sb-1a2b", FSOP_CREATE, KVPERMS_HAS_PERMS},
  });
}

TEST_F(EnforcerScenarios, CreatingDirectlyInShared) {
  check({
      {"kvadmin", "Shared/new.txt", FSOP_CREATE, KVPERMS_NO_PERM},
      {"alice", "Shared/new.txt", FSOP_CREATE, KVPERMS_NO_PERM},
      {"kvadmin", "Shared/NewTop", FSOP_MKDIR, KVPERMS_HAS_PERMS},
      {"alice", "Shared/NewTop", FSOP_MKDIR, KVPERMS_NO_PERM},  // Shared counts as navigate-only
      {"bob", "Shared/NewTop", FSOP_MKDIR, KVPERMS_NO_PERM},
  });
}

TEST_F(EnforcerScenarios, PrivateFolders) {
  check({
      // The owner may look at and into the folder, not remove or rename it.
      {"alice", "Private/alice", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"alice", "Private/alice", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"alice", "Private/alice", FSOP_RMDIR, KVPERMS_NO_PERM},
      {"alice", "Private/alice", FSOP_RENAME_SRC, KVPERMS_NO_PERM},
      // Below it everything is hers.
      {"alice", "Private/alice/notes.txt", FSOP_UNLINK, KVPERMS_HAS_PERMS},
      {"alice", "Private/alice/new.txt", FSOP_CREATE, KVPERMS_HAS_PERMS},
      {"alice", "Private/alice/sub", FSOP_MKDIR, KVPERMS_HAS_PERMS},
      // Another power user sees nothing of it.
      {"bob", "Private/alice", FSOP_OPENDIR, KVPERMS_NO_PERM},
      {"bob", "Private/alice/notes.txt", FSOP_STAT, KVPERMS_NO_PERM},
      {"bob", "Private/alice/notes.txt", FSOP_OPEN_READ, KVPERMS_NO_PERM},
      // An administrator reads the folder and holds everything below it.
      {"kvadmin", "Private/alice", FSOP_OPENDIR, KVPERMS_HAS_PERMS},
      {"kvadmin", "Private/alice", FSOP_RMDIR, KVPERMS_NO_PERM},
      {"kvadmin", "Private/alice/notes.txt", FSOP_UNLINK, KVPERMS_HAS_PERMS},
      // Private holds folders only.
      {"kvadmin", "Private/stray.txt", FSOP_STAT, KVPERMS_NO_PERM},
      {"alice", "Private/new.txt", FSOP_CREATE, KVPERMS_NO_PERM},
      {"kvadmin", "Private/new.txt", FSOP_CREATE, KVPERMS_NO_PERM},
      {"alice", "Private/.DS_Store", FSOP_CREATE, KVPERMS_HAS_PERMS},
      // A user folder that does not exist.
      {"bob", "Private/nobody", FSOP_OPENDIR, KVPERMS_NO_PERM},
      {"bob", "Private/nobody/x", FSOP_STAT, KVPERMS_NO_PERM},
  });
}

TEST_F(EnforcerScenarios, AnswersThatNeedNoMap) {
  unload_maps();
  check({
      {"alice", "Shared/*", FSOP_STAT, KVPERMS_HAS_PERMS},
      {"bob", "Shared/Finance/*", FSOP_LSTAT, KVPERMS_HAS_PERMS},
      {"bob", "Shared/NavOnly/Inner", FSOP_OPEN_READ, KVPERMS_HAS_PERMS},
      {"alice", "Private/alice/notes.txt", FSOP_OPEN_READ, KVPERMS_HAS_PERMS},
      {"alice", "Shared/Finance", FSOP_OPENDIR, KVPERMS_ACLBUF_ERR},  // this one does
  });
  load_map(tree(1));
}

TEST_F(EnforcerScenarios, ANewMapTakesEffectAtTheNextDecision) {
  check({{"bob", "Shared/Finance/new.txt", FSOP_CREATE, KVPERMS_NO_PERM}});
  load_map(tree(3));
  check({{"bob", "Shared/Finance/new.txt", FSOP_CREATE, KVPERMS_HAS_PERMS}});
  // The superseded table was let go at that decision, so it is gone: one table is left.
  EXPECT_EQ(segments().size(), 1u);
  // Two swaps bring the same table index back with a new table.
  load_map(tree(1));
  load_map(tree(7));
  check({{"bob", "Shared/Finance/q3.xlsx", FSOP_UNLINK, KVPERMS_HAS_PERMS}});
  EXPECT_EQ(segments().size(), 1u);
  load_map(tree(1));
  check({{"bob", "Shared/Finance/q3.xlsx", FSOP_UNLINK, KVPERMS_NO_PERM}});
}

TEST_F(EnforcerScenarios, ADamagedMapRefuses) {
  std::vector<uint8_t> image = kvfix::build_image(tree(1)).bytes;
  kvfix::put_u32(image, kvfix::layout::h_signature, 0);
  load_image(image);
  check({
      {"alice", "Shared/Finance", FSOP_OPENDIR, KVPERMS_ACLBUF_ERR},
      {"alice", "Shared/Finance/q3.xlsx", FSOP_STAT, KVPERMS_ACLBUF_ERR},
      {"alice", "Private/alice", FSOP_OPENDIR, KVPERMS_HAS_PERMS},  // no map needed there
  });
  load_map(tree(1));
}

TEST_F(EnforcerScenarios, RefusedArguments) {
  std::string long_name(5000, 'a');
  check({
      {"kvadmin", "/kalvor/../etc/passwd", FSOP_STAT, KVPERMS_INVALID_ARGS},      // leaves the share
      {"kvadmin", "/kalvor/Shared/../../etc", FSOP_OPENDIR, KVPERMS_INVALID_ARGS},
      {"kvadmin", "/etc/passwd", FSOP_STAT, KVPERMS_INVALID_ARGS},                // not below the root
      {"kvadmin", "/kalvorX/Shared", FSOP_STAT, KVPERMS_INVALID_ARGS},
      {"kvadmin", "Shared/Finance/" + long_name, FSOP_STAT, KVPERMS_INVALID_ARGS},  // never cut short
      {"alice", "Private/alice/" + long_name, FSOP_CREATE, KVPERMS_INVALID_ARGS},
      {"kvadmin", "Shared/Finance", FSOP_INVAL, KVPERMS_INVALID_ARGS, -1},  // refused before the flag is touched
  });
  Session s(users_["alice"]);
  int nav = 0;
  EXPECT_EQ(vfs_enforce_perms("/kalvor", nullptr, FSOP_STAT, s.trustees(), 0, &nav), KVPERMS_INVALID_ARGS);
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared", FSOP_STAT, s.trustees(), 0, nullptr), KVPERMS_INVALID_ARGS);
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared", FSOP_STAT, nullptr, 0, &nav), KVPERMS_INVALID_ARGS);
  EXPECT_EQ(vfs_enforce_perms(nullptr, "/kalvor/Shared", FSOP_STAT, s.trustees(), 0, &nav), KVPERMS_INVALID_ARGS);
  // A trustee record whose group count has no list behind it.
  process_trustees_t broken = *s.trustees();
  broken.gids = nullptr;
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared/Finance", FSOP_OPENDIR, &broken, 0, &nav), KVPERMS_MIN);
}

TEST_F(EnforcerScenarios, ForcedKindSkipsTheStat) {
  Session s(users_["alice"]);
  int nav = 0;
  // Told it is a folder, Shared/Finance/ghost is judged as one (the list of Finance applies).
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared/Finance/ghost", FSOP_RMDIR, s.trustees(), FSTYPE_FOLDER, &nav),
            KVPERMS_NO_PERM);
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared/Finance/ghost", FSOP_RMDIR, s.trustees(), 0, &nav),
            KVPERMS_HAS_PERMS);
}

}  // namespace
