// The connection's context against a real group-list file, marker files, permission map and
// folder tree: group reloads, change detection by modification time, the cached permission
// check, the reserved user, computer accounts and the switches to root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "grouplist_writer.hpp"
#include "kalvor_enforce.h"
#include "kalvor_grouplist.h"
#include "kalvor_params.h"
#include "kalvor_session.h"
#include "kalvor_staging.h"
#include "kalvor_vfs.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"
#include "world.hpp"

namespace {

using namespace kvworld;
using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;

// The gids that write_groups gives the two reserved groups; the tests look for them again in the
// gids a session has loaded.
constexpr uint32_t kAdmins = 7001, kPowerUsers = 7002;

// Stamps a file with a whole second and zero nanoseconds, so that "equal" and "one second later"
// are exact when a refresh compares times. A failed ASSERT only leaves this helper, and the
// calling test runs on.
void set_mtime(const char *path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path, ts, 0), 0) << path;
}

// Users, folders and the loaded permission map are built once and shared by all the tests here, so
// a test that loads another map or moves a file away must put it back. Only the group list is
// written anew before each test.
class SessionContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    ASSERT_EQ(read_kalvor_config(), 0);  // as at module load: an empty block, debug level 0
    debug_printf_set_stream(nullptr);
    // The users come first because tree() takes bob's uid from users_, and operator[] would
    // quietly make an empty User for a name that was not added yet.
    for (const char *name : {"kvadmin", "bob", "carol", "pc01$"}) users_[name] = add_user(name);
    mkdir("/etc/kalvor", 0755);
    write_groups(false);
    kvtest::write_file(KALVOR_PERMISSION_REFRESH_FILE, "");
    make_dir("/kalvor/Shared");
    make_dir("/kalvor/Shared/NavOnly");
    make_dir("/kalvor/Shared/NavOnly/Inner");
    make_dir("/kalvor/Shared/Finance");
    // Private exists on disk but has no node in the tree that load_map gets.
    make_dir("/kalvor/Private");
    make_dir("/kalvor/Private/alice", 0, 0700);
    make_file("/kalvor/Private/alice/notes.txt", 0, 0600);
    load_map(tree(false));
  }
  static void TearDownTestSuite() { unload_maps(); }

  // Some tests leave another group list behind: one makes bob an administrator, another writes a
  // list with no administrators' group. Writing it again keeps the tests independent of their
  // order.
  void SetUp() override { write_groups(false); }

  // bob is a power user, or an administrator when `bob_admin`.
  static void write_groups(bool bob_admin) {
    kvfixture::GroupListWriter gl;
    gl.reserved(KALVOR_ADMINS_GROUP, kAdmins).reserved(KALVOR_POWERUSERS_GROUP, kPowerUsers);
    // carol is in no group here, which makes her the standard user of the tests. pc01$ is a power
    // user on purpose, so a refusal of that account can't come from missing membership.
    gl.user("kvadmin", {kAdmins}).user("bob", {bob_admin ? kAdmins : kPowerUsers}).user("pc01$", {kPowerUsers});
    ASSERT_TRUE(gl.write(KALVOR_GROUPLIST_PATH));
  }

  // bob may navigate NavOnly (nothing below it), or holds Inner itself when `inner_granted`.
  static kvfix::Node tree(bool inner_granted) {
    // The two trees differ only in the entry on Inner. bob's entry on NavOnly is the same in both,
    // so a changed answer for Inner must come from the newly loaded map.
    const uint32_t bob = users_["bob"].uid;
    std::vector<kvfix::Ace> inner;
    if (inner_granted) inner.push_back(user(bob, 7));
    return dir("/", {},
               {dir("Shared", {},
                    {dir("NavOnly", {user(bob, 8)}, {dir("Inner", inner, {leaf("x")})}),
                     dir("Finance", {user(bob, 1)}, {leaf("q3.xlsx")})})});
  }

  // Static because SetUpTestSuite fills it before a fixture object exists.
  static std::map<std::string, User> users_;
};

std::map<std::string, User> SessionContext::users_;

// Follows one cached refusal through a map change. The session's refresh times are set back by 100
// seconds, so the marker can be placed exactly at or just after them without waiting for the
// clock.
TEST_F(SessionContext, CachedVerdictsStayUntilTheMarkerMoves) {
  Session s(users_["bob"]);
  // The session is opened as root, and bob becomes the effective user afterwards. Locals end in
  // reverse order, so the switch to bob is over before the session is closed.
  AsUser as(users_["bob"]);
  kv_vfs_table_cache_t *cache = &s.priv()->vfs_table_cache;
  const time_t t0 = time(nullptr) - 100;
  s.priv()->refresh_creds.permmap_refresh = s.priv()->refresh_creds.groupmap_refresh = t0;
  // Markers and maps are written by other programs of the appliance, as root.
  auto touch = [](const char *path, time_t t) {
    AsUser r(root());
    set_mtime(path, t);
  };
  auto load = [](bool inner_granted) {
    AsUser r(root());
    load_map(tree(inner_granted));
  };
  touch(KALVOR_PERMISSION_REFRESH_FILE, t0);
  // SetUp has just written the group list, so its time is the present. Left so, it would be newer
  // than groupmap_refresh and cause a reload that this test doesn't want.
  touch(KALVOR_GROUPLIST_PATH, t0);

  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_NO_PERM);
  // The refusal itself is stored: one path, one entry.
  EXPECT_EQ(cache->vfs_tlb_end, 1);

  // The cloud grants Inner; the cached refusal stands until the marker says so...
  load(true);
  refresh_credentials(s.priv());
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_NO_PERM);
  // ...while another operation on the same path is decided now and joins the same entry.
  EXPECT_EQ(check_perms("/kalvor", "Shared//NavOnly/./Inner", FSOP_OPENDIR, s.priv(), 0), KVPERMS_HAS_PERMS);
  EXPECT_EQ(cache->vfs_tlb_end, 1);
  int slot = -1;
  // Asking the cache directly shows both verdicts side by side in one entry: opening is allowed by
  // the new map, stat is still refused by the old one.
  EXPECT_EQ(check_tlb("Shared/NavOnly/Inner", FSOP_OPENDIR, &slot, cache), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check_tlb("Shared/NavOnly/Inner", FSOP_STAT, &slot, cache), KVPERMS_NO_PERM);

  // A touch within the second of the last refresh is not seen.
  touch(KALVOR_PERMISSION_REFRESH_FILE, t0);
  refresh_credentials(s.priv());
  EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_NORMAL);
  // A later one is, and the next stat check empties the cache.
  touch(KALVOR_PERMISSION_REFRESH_FILE, t0 + 1);
  refresh_credentials(s.priv());
  EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_REQUESTED);
  // The refresh time becomes the present, not the marker's own time, which lies about 99 seconds
  // back. The one second of slack covers a clock that ticks between the two calls.
  EXPECT_GE(s.priv()->refresh_creds.permmap_refresh, time(nullptr) - 1);
  // The two files are tracked apart: a newer permission marker leaves the time of the group list
  // alone.
  EXPECT_EQ(s.priv()->refresh_creds.groupmap_refresh, t0);
  EXPECT_EQ(s.priv()->refresh_creds.tlb_owner, users_["bob"].uid);
  // The same question was refused twice above; it is allowed now because the flush dropped the
  // stored refusal and the new map decided.
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_HAS_PERMS);
  EXPECT_EQ(cache->vfs_tlb_end, 1);
  // Seen once: the refresh time moved past the marker.
  refresh_credentials(s.priv());
  EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_NORMAL);
  // Later tests expect the map without the grant on Inner.
  load(false);
}

// The marker folders' watch lets quiet checks skip reading the markers: each kind of change is
// still seen by the very next check, in this process and in a child forked after the watch was
// set (which must not take the parent's notices).
TEST_F(SessionContext, EveryMarkerChangeIsSeenByTheNextCheck) {
  Session s(users_["bob"]);
  refresh_credentials_t *rc = &s.priv()->refresh_creds;
  kv_vfs_table_cache_t *cache = &s.priv()->vfs_table_cache;
  const time_t t0 = time(nullptr) - 100;
  auto as_root = [](auto &&fn) {
    AsUser r(root());
    fn();
  };
  // Back to quiet: both markers at t0, seen as unchanged by several checks.
  auto settle = [&] {
    as_root([&] {
      set_mtime(KALVOR_PERMISSION_REFRESH_FILE, t0);
      set_mtime(KALVOR_GROUPMAP_REFRESH_FILE, t0);
    });
    rc->permmap_refresh = rc->groupmap_refresh = t0;
    for (int i = 0; i < 3; ++i) refresh_credentials(s.priv());
    cache->flush_tlb = KV_TLB_FLUSH_NORMAL;
  };
  AsUser as(users_["bob"]);
  rc->euid = users_["bob"].uid;
  struct {
    const char *name;
    std::function<void()> change;
  } cases[] = {
      {"new time", [&] { as_root([&] { set_mtime(KALVOR_PERMISSION_REFRESH_FILE, t0 + 1); }); }},
      {"group marker", [&] { as_root([&] { set_mtime(KALVOR_GROUPMAP_REFRESH_FILE, t0 + 1); }); }},
      {"replaced by a new file", [&] {
         as_root([&] {
           kvtest::write_file("/etc/kalvor/permission_refresh.new", "");
           set_mtime("/etc/kalvor/permission_refresh.new", t0 + 2);
           ASSERT_EQ(rename("/etc/kalvor/permission_refresh.new", KALVOR_PERMISSION_REFRESH_FILE), 0);
         });
       }},
      {"written", [&] {
         as_root([&] {
           const int fd = open(KALVOR_PERMISSION_REFRESH_FILE, O_WRONLY | O_APPEND);
           ASSERT_GE(fd, 0);
           ASSERT_EQ(write(fd, "", 0), 0);
           ASSERT_EQ(futimens(fd, nullptr), 0);  // now: later than t0
           close(fd);
         });
       }},
  };
  for (const auto &c : cases) {
    settle();
    EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_NORMAL) << c.name;
    c.change();
    refresh_credentials(s.priv());
    EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_REQUESTED) << c.name;
  }

  // A missing marker is reported at every check, quiet or not.
  settle();
  {
    kvtest::LogCapture log;
    as_root([] { ASSERT_EQ(rename(KALVOR_PERMISSION_REFRESH_FILE, "/etc/kalvor/permission_refresh.away"), 0); });
    refresh_credentials(s.priv());
    refresh_credentials(s.priv());
    int reports = 0;
    for (const auto &line : log.lines())
      if (line.text.find("Error: Permission map refresh file /etc/kalvor/permission_refresh is missing") !=
          std::string::npos)
        ++reports;
    EXPECT_EQ(reports, 2);
    as_root([] { ASSERT_EQ(rename("/etc/kalvor/permission_refresh.away", KALVOR_PERMISSION_REFRESH_FILE), 0); });
  }

  // A child settles with a watch of its own; a change after that is seen by both.
  settle();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3; ++i) refresh_credentials(s.priv());
    bool ok = cache->flush_tlb == KV_TLB_FLUSH_NORMAL;
    as_root([&] { set_mtime(KALVOR_PERMISSION_REFRESH_FILE, t0 + 3); });
    refresh_credentials(s.priv());
    ok = ok && cache->flush_tlb == KV_TLB_FLUSH_REQUESTED;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  refresh_credentials(s.priv());
  EXPECT_EQ(cache->flush_tlb, KV_TLB_FLUSH_REQUESTED);
  settle();
}

// The watch is an inotify instance, counted against the limit of the user that makes it: checks
// made as root make none (they read the markers), the connection's user makes one per process.
TEST_F(SessionContext, MarkerWatchIsNeverMadeAsRoot) {
  Session s(users_["bob"]);
  auto inotify_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      char link[64], target[64] = {};
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify") ++n;
    }
    return n;
  };
  // In a child: the watch this process may hold is not the child's (it makes its own).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    {
      AsUser r(root());
      for (int i = 0; i < 3; ++i) refresh_credentials(s.priv());
      if (inotify_fds() != 0) rc |= 1;
    }
    {
      AsUser as(users_["bob"]);
      for (int i = 0; i < 3; ++i) refresh_credentials(s.priv());
    }
    if (inotify_fds() != 1) rc |= 2;
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a watch made as root, 2: none made as the user";
}

// A walk over more paths than the cache holds finds the verdicts it gave up: they stand, like
// the cached ones, until the marker moves.
TEST_F(SessionContext, VerdictsGivenUpByAFullCacheStandUntilTheMarkerMoves) {
  Session s(users_["bob"]);
  AsUser as(users_["bob"]);
  kv_vfs_table_cache_t *cache = &s.priv()->vfs_table_cache;
  const time_t t0 = time(nullptr) - 100;
  s.priv()->refresh_creds.permmap_refresh = s.priv()->refresh_creds.groupmap_refresh = t0;
  {
    AsUser r(root());
    set_mtime(KALVOR_PERMISSION_REFRESH_FILE, t0);
    set_mtime(KALVOR_GROUPMAP_REFRESH_FILE, t0);
  }
  refresh_credentials(s.priv());
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_NO_PERM);
  for (int i = 0; i < KV_TLB_SIZE + 100; ++i) {
    const std::string p = "Shared/Finance/n" + std::to_string(i);
    ASSERT_EQ(check_perms("/kalvor", p.c_str(), FSOP_STAT, s.priv(), 0), KVPERMS_HAS_PERMS) << p;
  }
  EXPECT_EQ(_tlb_lookup_path("Shared/NavOnly/Inner", cache), -1);  // given up by the cache

  {
    AsUser r(root());
    load_map(tree(true));
  }
  refresh_credentials(s.priv());
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_NO_PERM);
  EXPECT_EQ(check_perms("/kalvor", "Shared/Finance/n0", FSOP_STAT, s.priv(), 0), KVPERMS_HAS_PERMS);
  EXPECT_EQ(cache->vfs_tlb_end, KV_TLB_SIZE);  // answered beside the cache, not added to it

  {
    AsUser r(root());
    set_mtime(KALVOR_PERMISSION_REFRESH_FILE, t0 + 1);
  }
  refresh_credentials(s.priv());
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly/Inner", FSOP_STAT, s.priv(), 0), KVPERMS_HAS_PERMS);
  EXPECT_EQ(cache->vfs_tlb_end, 1);
  {
    AsUser r(root());
    load_map(tree(false));
  }
}

TEST_F(SessionContext, NewGroupListReloadsTheGroups) {
  Session s(users_["bob"]);
  s.priv()->refresh_creds.permmap_refresh = s.priv()->refresh_creds.groupmap_refresh = time(nullptr) - 100;
  // The permission marker is made old as well, so that the group list is the file that stands out
  // as new.
  set_mtime(KALVOR_PERMISSION_REFRESH_FILE, time(nullptr) - 100);
  AsUser as(users_["bob"]);
  // As a power user bob may not create in Finance, and this refusal is now in the cache.
  EXPECT_EQ(check_perms("/kalvor", "Shared/Finance/new.txt", FSOP_CREATE, s.priv(), 0), KVPERMS_NO_PERM);
  {
    AsUser r(root());  // the file is written by another program
    write_groups(true);
  }
  refresh_credentials(s.priv());
  // The list was replaced, not extended: bob's one gid was 7002 and is now 7001.
  EXPECT_EQ(s.priv()->groupmap.num_sup_gids, 1);
  ASSERT_NE(s.priv()->groupmap.gids, nullptr);
  EXPECT_EQ(s.priv()->groupmap.gids[0], kAdmins);
  // Same path and operation as the refusal above. Allowing it takes both the new group and the
  // loss of the cached verdict; the new gid alone would still meet the old answer.
  EXPECT_EQ(check_perms("/kalvor", "Shared/Finance/new.txt", FSOP_CREATE, s.priv(), 0), KVPERMS_HAS_PERMS);
}

TEST_F(SessionContext, MissingMarkersAreReportedAndChangeNothing) {
  Session s(users_["bob"]);
  kvtest::LogCapture log;
  // Renaming keeps the marker's modification time, so it comes back unchanged for the tests that
  // follow.
  ASSERT_EQ(rename(KALVOR_PERMISSION_REFRESH_FILE, "/etc/kalvor/permission_refresh.away"), 0);
  refresh_credentials(s.priv());
  EXPECT_TRUE(log.contains("Error: Permission map refresh file /etc/kalvor/permission_refresh is missing"));
  EXPECT_EQ(s.priv()->vfs_table_cache.flush_tlb, KV_TLB_FLUSH_NORMAL);
  ASSERT_EQ(rename("/etc/kalvor/permission_refresh.away", KALVOR_PERMISSION_REFRESH_FILE), 0);
}

TEST_F(SessionContext, AnotherEffectiveUserFlushes) {
  Session s(users_["kvadmin"]);
  // With both refresh times 1000 seconds ahead neither file can look newer, which leaves the
  // change of user as the reason for a flush.
  s.priv()->refresh_creds.permmap_refresh = s.priv()->refresh_creds.groupmap_refresh = time(nullptr) + 1000;
  refresh_credentials(s.priv());  // running as root: nothing to compare
  EXPECT_EQ(s.priv()->vfs_table_cache.flush_tlb, KV_TLB_FLUSH_NORMAL);
  AsUser as(users_["bob"]);
  refresh_credentials(s.priv());
  // The session was opened for kvadmin, yet the recorded uid and the owner of the cache follow the
  // effective user. Verdicts made for one user must not answer for another.
  EXPECT_EQ(s.priv()->refresh_creds.euid, users_["bob"].uid);
  EXPECT_EQ(s.priv()->refresh_creds.tlb_owner, users_["bob"].uid);
  EXPECT_EQ(s.priv()->vfs_table_cache.flush_tlb, KV_TLB_FLUSH_REQUESTED);
}

TEST_F(SessionContext, ReservedUserIsCachedAsAllowed) {
  Session s(users_["carol"]);  // a standard user otherwise
  s.priv()->reserved_user = 1;
  // One path absent from the map's tree, one that gives carol no entry, and one that doesn't
  // exist: the reserved user gets the same answer for all three, and each takes its own cache
  // entry.
  for (const char *path : {"Private/alice/notes.txt", "Shared/NavOnly/Inner", "nowhere"})
    EXPECT_EQ(check_perms("/kalvor", path, FSOP_STAT, s.priv(), 0), KVPERMS_HAS_PERMS) << path;
  int slot = -1;
  EXPECT_EQ(check_tlb("Private/alice/notes.txt", FSOP_STAT, &slot, &s.priv()->vfs_table_cache), KVPERMS_HAS_PERMS);
  EXPECT_EQ(s.priv()->vfs_table_cache.vfs_tlb_end, 3);
}

TEST_F(SessionContext, ComputerAccountsAreRefusedAndNeverCached) {
  Session s(users_["pc01$"]);
  EXPECT_EQ(s.priv()->groupmap.is_computer_acct, 1);
  EXPECT_EQ(check_perms("/kalvor", "Shared/Finance", FSOP_STAT, s.priv(), 0), KVPERMS_NO_PERM);
  EXPECT_EQ(s.priv()->vfs_table_cache.vfs_tlb_end, 0);
  // Signal 10 asks for a flush, but for a computer account the state stays normal; its cache is
  // empty anyway.
  flush_perms_handler(10, s.priv());
  EXPECT_EQ(s.priv()->vfs_table_cache.flush_tlb, KV_TLB_FLUSH_NORMAL);
}

TEST_F(SessionContext, OnlyVerdictsAreCached) {
  Session s(users_["bob"]);
  EXPECT_EQ(check_perms("/kalvor", "../etc/passwd", FSOP_STAT, s.priv(), 0), KVPERMS_INVALID_ARGS);
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly", FSOP_INVAL, s.priv(), 0), KVPERMS_INVALID_ARGS);
  // With no map loaded the check ends in an error instead of a verdict. Had that error been
  // stored, the same question would get it again after the map is back.
  unload_maps();
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly", FSOP_OPENDIR, s.priv(), 0), KVPERMS_ACLBUF_ERR);
  EXPECT_EQ(s.priv()->vfs_table_cache.vfs_tlb_end, 0);
  load_map(tree(false));
  EXPECT_EQ(check_perms("/kalvor", "Shared/NavOnly", FSOP_OPENDIR, s.priv(), 0), KVPERMS_HAS_PERMS);
  EXPECT_EQ(s.priv()->vfs_table_cache.vfs_tlb_end, 1);
}

TEST_F(SessionContext, GroupReloadEdges) {
  Session s(users_["kvadmin"]);
  EXPECT_EQ(s.priv()->groupmap.egid, users_["kvadmin"].gid);
  EXPECT_EQ(s.priv()->groupmap.num_sup_gids, 1);

  // Without a user name nothing is reloaded.
  char *name = s.priv()->user_name_as_passed_in;
  // Only the pointer is taken away for a moment; the reloads below need the name again.
  s.priv()->user_name_as_passed_in = nullptr;
  EXPECT_EQ(reset_groupmap(s.priv()), 0);
  EXPECT_EQ(s.priv()->groupmap.num_sup_gids, 1);
  s.priv()->user_name_as_passed_in = name;

  // An uid without an account.
  const uid_t uid = s.priv()->refresh_creds.euid;
  s.priv()->refresh_creds.euid = 59999;
  // A uid that can't be resolved is an error, unlike the missing name above and the missing file
  // below, which both return 0.
  EXPECT_EQ(reset_groupmap(s.priv()), -1);
  s.priv()->refresh_creds.euid = uid;

  int nav = 0;
  // No group-list file: no groups, a standard user.
  ASSERT_EQ(rename(KALVOR_GROUPLIST_PATH, "/etc/kalvor/groupmap.away"), 0);
  EXPECT_EQ(reset_groupmap(s.priv()), 0);
  EXPECT_EQ(s.priv()->groupmap.num_sup_gids, 0);
  EXPECT_EQ(s.priv()->groupmap.gids, nullptr);
  // kvadmin has no entry of his own in the map, so once his group is gone nothing gives him access
  // to Shared.
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared", FSOP_STAT, s.trustees(), 0, &nav), KVPERMS_MIN);
  ASSERT_EQ(rename("/etc/kalvor/groupmap.away", KALVOR_GROUPLIST_PATH), 0);

  // A file without the administrators' group makes nobody an administrator.
  kvfixture::GroupListWriter gl;
  // The list gives kvadmin both 7001 and gid 0. With no administrators' group in the file
  // kalvor_admins_gid is 0, and his gid 0 must not count as a match with that unset value.
  gl.reserved(KALVOR_POWERUSERS_GROUP, kPowerUsers).user("kvadmin", {kAdmins, 0});
  ASSERT_TRUE(gl.write(KALVOR_GROUPLIST_PATH));
  EXPECT_EQ(reset_groupmap(s.priv()), 0);
  EXPECT_EQ(kalvor_admins_gid, 0u);
  EXPECT_EQ(s.priv()->groupmap.num_sup_gids, 2);
  EXPECT_EQ(vfs_enforce_perms("/kalvor", "/kalvor/Shared", FSOP_STAT, s.trustees(), 0, &nav), KVPERMS_MIN);

  // Signals other than 10 are not flush requests.
  flush_perms_handler(12, s.priv());
  EXPECT_EQ(s.priv()->vfs_table_cache.flush_tlb, KV_TLB_FLUSH_NORMAL);
}

// Both results of raise_permissions are 1, so the context tells the cases apart: null when the
// process was root already, set when there is an identity to return to.
TEST_F(SessionContext, SwitchingToRootAndBack) {
  kv_perm_ctx_t *ctx = nullptr;
  EXPECT_EQ(raise_permissions(&ctx), 1);  // already root: nothing saved
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(kalvor_vfs_unbecome_root(nullptr), -1);
  {
    AsUser as(users_["bob"]);
    EXPECT_EQ(raise_permissions(&ctx), 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(geteuid(), 0u);
    // Each context is handed back once and restores bob. The second round goes through
    // kalvor_vfs_become_root directly and must behave the same.
    EXPECT_EQ(kalvor_vfs_unbecome_root(ctx), 0);
    EXPECT_EQ(geteuid(), users_["bob"].uid);
    kv_perm_ctx_t *again = kalvor_vfs_become_root();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(kalvor_vfs_unbecome_root(again), 0);
    EXPECT_EQ(geteuid(), users_["bob"].uid);
  }
}

TEST(SessionHelpers, ComputerNamesAndFullPaths) {
  // Only a "$" at the very end counts: "$" alone does, "a$b" doesn't. Empty and null names are
  // ordinary, and both helpers must agree on every row.
  struct {
    const char *name;
    int want;
  } names[] = {{"pc01$", 1}, {"$", 1}, {"alice", 0}, {"a$b", 0}, {"", 0}, {nullptr, 0}};
  for (const auto &n : names) {
    EXPECT_EQ(is_computer_name(n.name), n.want) << (n.name ? n.name : "NULL");
    EXPECT_EQ(_check_if_special_user(n.name), n.want) << (n.name ? n.name : "NULL");
  }
  char *p = get_full_path("/kalvor", "Shared/x");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/kalvor/Shared/x");
  // The joined path is allocated for the caller, who releases it with free.
  std::free(p);
  p = get_full_path("/kalvor", "");
  // An empty relative part still gets the slash.
  EXPECT_STREQ(p, "/kalvor/");
  std::free(p);
  EXPECT_EQ(get_full_path(nullptr, "x"), nullptr);
  EXPECT_EQ(get_full_path("/kalvor", nullptr), nullptr);
}

}  // namespace
