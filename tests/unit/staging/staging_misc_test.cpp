// Dump-file names, marker files, the privilege switch and complete writes.
#include <fcntl.h>
#include <regex>

#include "kalvor_identity.h"
#include "staging_fixture.hpp"

namespace kvstaging {
namespace {

TEST(DumpFileName, FormsOfTheName) {
  kv_log_set_ungated(1);
  char *name = get_dumpfname("/kalvor/.staging");
  ASSERT_NE(name, nullptr);
  std::string n = name;
  std::free(name);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(n, m, std::regex("/kalvor/\\.staging/pending_([0-9]+)_([0-9]+)\\.([0-9]{6})"))) << n;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  EXPECT_NEAR(std::stol(m[2]), time(nullptr), 2);

  kvtest::LogCapture logs;
  name = get_dumpfname(nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name).rfind("unk/pending_", 0), 0u) << name;
  EXPECT_TRUE(logs.contains("prefix is NULL"));
  std::free(name);

  // A name that does not fit the 256-byte buffer is refused, not cut.
  EXPECT_EQ(get_dumpfname(std::string(240, 'd').c_str()), nullptr);
  EXPECT_TRUE(logs.contains("failed to encode dumpfname"));
  kv_log_set_ungated(0);
}

TEST(DumpFileName, RandomCharacters) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+;";
  srand(7);
  std::string want;
  for (int i = 0; i < 7; ++i) want += alphabet[rand() & 63];
  srand(7);
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(rand_string(buf, sizeof buf), buf);
  EXPECT_EQ(std::string(buf), want);
  char untouched[2] = {'Q', 'Q'};
  rand_string(untouched, 0);
  EXPECT_EQ(untouched[0], 'Q');
  rand_string(untouched, 1);
  EXPECT_EQ(untouched[0], '\0');
}

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox());
    old_umask_ = umask(0);
    mkdir("/kalvor/.conf", 0755);
    unlink(KV_SYNC_OFF_PATH);
    unlink(KV_EVENT_DIRTY_PATH);
  }
  void TearDown() override {
    umask(old_umask_);
    kv_staging_set_role(KV_STAGING_ROLE_DAEMON);
  }
  mode_t old_umask_ = 0;
};

TEST_F(MarkerTest, SyncOff) {
  EXPECT_EQ(write_sync_off(), 0);
  EXPECT_EQ(kvtest::read_file(KV_SYNC_OFF_PATH), "Failed to write event.");
  struct stat st{};
  ASSERT_EQ(stat(KV_SYNC_OFF_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666);
  // Not truncated: a longer earlier content keeps its tail.
  kvtest::write_file(KV_SYNC_OFF_PATH, std::string(30, '#'));
  EXPECT_EQ(write_sync_off(), 0);
  EXPECT_EQ(kvtest::read_file(KV_SYNC_OFF_PATH), "Failed to write event.########");
  // Without its folder the marker cannot be made; the error number says why.
  unlink(KV_SYNC_OFF_PATH);
  ASSERT_EQ(rmdir("/kalvor/.conf"), 0);
  EXPECT_EQ(write_sync_off(), ENOENT);
}

TEST_F(MarkerTest, RescanNeeded) {
  mark_event_db_as_rescan_needed("why");
  EXPECT_EQ(kvtest::read_file(KV_EVENT_DIRTY_PATH), std::string("why\0", 4));
  struct stat st{};
  ASSERT_EQ(stat(KV_EVENT_DIRTY_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744);

  kv_staging_set_role(KV_STAGING_ROLE_PERMDUMP);
  const std::string chrooted = std::string(KV_PERMDUMP_ROOT_PREFIX) + KV_EVENT_DIRTY_PATH;
  mark_event_db_as_rescan_needed("x");  // the prefixed folder does not exist here: logged, nothing else
  EXPECT_FALSE(kvtest::exists(chrooted));
  EXPECT_EQ(kvtest::read_file(KV_EVENT_DIRTY_PATH), std::string("why\0", 4));
}

TEST(Privileges, AlreadyRoot) {
  ASSERT_EQ(geteuid(), 0u);
  kv_perm_ctx_t *ctx = static_cast<kv_perm_ctx_t *>(std::malloc(sizeof(kv_perm_ctx_t)));
  std::memset(ctx, 0xAB, sizeof *ctx);
  EXPECT_EQ(kalvor_become_root(&ctx), 0);
  EXPECT_EQ(ctx->real_uid, 0u);
  EXPECT_EQ(ctx->effective_uid, 0u);
  EXPECT_EQ(ctx->saved_uid, 0u);
  EXPECT_EQ(ctx->real_gid, 0xABABABABu) << "group ids are not recorded for root";
  EXPECT_EQ(kalvor_unbecome_root(ctx), 0);
  EXPECT_EQ(geteuid(), 0u);
  std::free(ctx);
  EXPECT_EQ(kalvor_unbecome_root(nullptr), -1);
}

TEST(Privileges, SessionProcessSwitchesAndComesBack) {
  // Like a Samba session process: acting for a user, root kept as the saved id.
  int status = in_child([] {
    if (setresgid(1000, 1000, 0) != 0 || setresuid(1000, 1000, 0) != 0) _exit(2);
    kv_perm_ctx_t *ctx = nullptr;
    if (kalvor_become_root(&ctx) != 0 || ctx == nullptr) _exit(3);
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    if (r != 0 || e != 0 || s != 0) _exit(4);
    if (ctx->real_uid != 1000 || ctx->effective_uid != 1000 || ctx->saved_uid != 0 || ctx->real_gid != 1000) _exit(5);
    if (getegid() != 1000) _exit(6);  // groups are left alone
    if (kalvor_unbecome_root(ctx) != 0) _exit(7);
    getresuid(&r, &e, &s);
    if (r != 1000 || e != 1000 || s != 0) _exit(8);
    std::free(ctx);
  });
  EXPECT_EQ(status, 0);
}

TEST(Privileges, NoWayBackWithoutSavedRoot) {
  int status = in_child([] {
    if (setresuid(1000, 1000, 1000) != 0) _exit(2);
    kv_perm_ctx_t *ctx = nullptr;
    _exit(kalvor_become_root(&ctx) == -1 && geteuid() == 1000 ? 0 : 3);
  });
  EXPECT_EQ(status, 0);
}

// The switch under every face: what it changes, that scopes nest, that leaving keeps errno, and
// that a failed switch changes nothing.
TEST(Privileges, ScopesSwitchWhatTheyAskAndComeBack) {
  int status = in_child([] {
    if (setresgid(1000, 1000, 0) != 0 || setresuid(1000, 1000, 0) != 0) _exit(2);
    auto is = [](uid_t r, uid_t e, uid_t s, gid_t eg) {
      uid_t a, b, c;
      gid_t x, y, z;
      getresuid(&a, &b, &c);
      getresgid(&x, &y, &z);
      return a == r && b == e && c == s && y == eg && x == 1000 && z == 0;
    };
    {
      kv::RootScope user;
      if (!user.ok() || !is(0, 0, 0, 1000)) _exit(3);  // the group is left alone
      {
        kv::RootScope both(KV_ROOT_USER_AND_GROUP);  // already root: only the group switches
        if (!both.ok() || !is(0, 0, 0, 0)) _exit(4);
      }
      if (!is(0, 0, 0, 1000)) _exit(5);
      errno = ENOTEMPTY;
      if (user.leave() != 0 || errno != ENOTEMPTY || !is(1000, 1000, 0, 1000)) _exit(6);
      if (user.leave() != 0 || !is(1000, 1000, 0, 1000)) _exit(7);  // a second leave does nothing
    }
    {
      kv::RootScope both(KV_ROOT_USER_AND_GROUP);
      if (!both.ok() || !is(0, 0, 0, 0)) _exit(8);
      errno = ENOENT;
    }
    if (errno != ENOENT || !is(1000, 1000, 0, 1000)) _exit(9);
    {
      // The module's switch: the user ids only, the group ids left unread.
      kv_identity_t u;
      if (kv_root_enter_user(&u) != 0 || !is(0, 0, 0, 1000) || u.egid != static_cast<gid_t>(-1)) _exit(13);
      errno = EBADF;
      if (kv_root_leave(&u) != 0 || errno != EBADF || !is(1000, 1000, 0, 1000)) _exit(14);
    }
    // Without root as the saved id there is no way up: nothing changes, leaving is harmless.
    if (setresuid(1000, 1000, 1000) != 0) _exit(10);
    kv_identity_t id;
    if (kv_root_enter(&id, KV_ROOT_USER_AND_GROUP) != KV_ROOT_ERR_SET_UIDS || id.switched != 0) _exit(11);
    if (kv_root_leave(&id) != 0 || geteuid() != 1000 || getegid() != 1000) _exit(12);
    if (kv_root_enter_user(&id) != KV_ROOT_ERR_SET_UIDS || id.switched != 0) _exit(15);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(StagingTest, LibraryFlushRunsAsRootAndComesBack) {
  ASSERT_EQ(chmod(staging_dir_.c_str(), 0700), 0);
  ASSERT_EQ(append("from a session"), 0);
  int status = in_child([] {
    kv_staging_set_role(KV_STAGING_ROLE_LIBRARY);
    if (setresuid(1000, 1000, 0) != 0) _exit(2);
    if (flush_staging_buffer(FB_CTX_DISCON) != 1) _exit(3);
    if (geteuid() != 1000) _exit(4);
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(pending().size(), 1u);
  // The daemon's build does not switch: as a plain user the same flush cannot create its file.
  ASSERT_EQ(append("again"), 0);
  status = in_child([] {
    if (setresuid(1000, 1000, 0) != 0) _exit(2);
    _exit(flush_staging_buffer(FB_CTX_DISCON) == -1 ? 0 : 3);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(header().num_records, 1u);
}

TEST(WriteAll, LengthsAndFailures) {
  kvtest::TempDir dir;
  int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string big(1 << 20, 'z');
  EXPECT_EQ(write_all(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(write_all(fd, big.data(), 0), 0);
  close(fd);
  EXPECT_EQ(kvtest::read_file(dir / "f"), big);
  kv_log_set_ungated(1);
  kvtest::LogCapture logs;
  EXPECT_EQ(write_all(fd, "x", 1), -1);
  EXPECT_TRUE(logs.contains("Failed to write to fd. nwritten=-1, nleft=1, size=1, errno=9"));
  kv_log_set_ungated(0);
}

}  // namespace
}  // namespace kvstaging
