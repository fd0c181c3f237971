// Which operations the processing functions ask the enforcer for, the local rules they add
// (fixed folders, undeletable Private folders, dispositions) and their errno conventions.
#include <fcntl.h>
#include <sys/stat.h>

#include "kalvor_perm_map.h"
#include "processing_fixture.hpp"

namespace kvproc {
namespace {

using Decisions = ProcessingTest;

// The library logs absolute paths while the case tables hold names relative to the root, so
// P("Shared/Proj/A") gives "/kalvor/Shared/Proj/A" for both the arguments and the log lookups.
std::string P(const std::string &rel) { return std::string(kRoot) + "/" + rel; }

// Passes both names as absolute paths and returns the result together with errno as an Outcome.
// is_dir goes straight through to the caller, which checks it.
Outcome rename_as(const User &who, const std::string &src, const std::string &dst, int *is_dir,
                  kv_connection_private_data_t *priv) {
  // The call needs somewhere to store this value, but no rename case examines it.
  int nav = -1;
  return ProcessingTest::pre(who, [&](kv_perm_ctx_t **ctx) {
    return rename_preprocess(kRoot, P(src).c_str(), P(dst).c_str(), ctx, is_dir, priv, &nav);
  });
}

// The operations are compared separately for source and destination. An empty destination list on
// a refused row shows that the refusal at the source ends the rename before the destination is
// checked.
TEST_F(Decisions, RenameInPlaceAndMoveAskForDifferentOperationPairs) {
  struct Case {
    const char *who, *src, *dst;
    int rc;
    // The whole list is compared, so a second check of the same path would fail a case just as a
    // wrong operation would.
    std::vector<int> src_ops, dst_ops;
    int is_dir;
  };
  // The entries on Proj give bob 3 and alice 7, so the move of A into Sub splits them: bob stops
  // at FSOP_MOVE_SRC, alice goes on to FSOP_MOVE_DEST. The row with "Shared/PROJ/B" still expects
  // the in-place pair, so the two parents have to compare equal regardless of case.
  const std::vector<Case> cases = {
      // A folder renamed within its parent: open-for-write on the source, rename-destination.
      {"bob", "Shared/Proj/A", "Shared/Proj/B", 0, {FSOP_OPEN_WRITE}, {FSOP_RENAME_DEST}, 1},
      {"bob", "Shared/Proj/A", "Shared/PROJ/B", 0, {FSOP_OPEN_WRITE}, {FSOP_RENAME_DEST}, 1},
      // Moved to another parent: move-source needs delete on the parent, which bob lacks.
      {"bob", "Shared/Proj/A", "Shared/Proj/Sub/A", -1, {FSOP_MOVE_SRC}, {}, 1},
      {"alice", "Shared/Proj/A", "Shared/Proj/Sub/A", 0, {FSOP_MOVE_SRC}, {FSOP_MOVE_DEST}, 1},
      // A file always takes the first pair, moved or not.
      {"bob", "Shared/Proj/f.txt", "Shared/Proj/Sub/f.txt", 0, {FSOP_OPEN_WRITE}, {FSOP_RENAME_DEST}, 0},
      {"bob", "Shared/Proj/f.txt", "Shared/Proj/g.txt", 0, {FSOP_OPEN_WRITE}, {FSOP_RENAME_DEST}, 0},
      // A standard user is refused at the source.
      {"carol", "Shared/Proj/f.txt", "Shared/Proj/g.txt", -1, {FSOP_OPEN_WRITE}, {}, 0},
  };
  for (const Case &c : cases) {
    Session s(u(c.who));
    // One capture for each case keeps the operations of one rename out of the next comparison.
    kvtest::LogCapture log;
    // Neither 0 nor 1, so a match below proves that the call stored the type itself.
    int is_dir = -1;
    const Outcome o = rename_as(u(c.who), c.src, c.dst, &is_dir, s.priv());
    const std::string what = std::string(c.who) + " " + c.src + " -> " + c.dst;
    EXPECT_EQ(o.rc, c.rc) << what;
    if (c.rc != 0) {
      EXPECT_EQ(o.err, EACCES) << what;
    }
    // Checked on refused rows too: the source's type must be reported even when the rename is
    // denied.
    EXPECT_EQ(is_dir, c.is_dir) << what;
    EXPECT_EQ(ops_on(log, P(c.src)), c.src_ops) << what;
    EXPECT_EQ(ops_on(log, P(c.dst)), c.dst_ops) << what;
  }
}

// Two different failures at the source: a name that does not exist answers ENOENT, while a null
// name is refused with EACCES.
TEST_F(Decisions, RenameOfAMissingSourceIsENOENT) {
  Session s(u("alice"));
  int is_dir = -1;
  const Outcome o = rename_as(u("alice"), "Shared/Proj/nothing", "Shared/Proj/x", &is_dir, s.priv());
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, ENOENT);
  int nav = 0;
  // This call does not go through pre, so errno is cleared by hand to be sure the value checked
  // comes from it.
  errno = 0;
  EXPECT_EQ(rename_preprocess(kRoot, nullptr, P("Shared/Proj/x").c_str(), nullptr, &is_dir, s.priv(), &nav), -1);
  EXPECT_EQ(errno, EACCES);
}

// Pinned and Fixed carry the marker as SetUp writes it, Odd carries the value "1", and A has none.
// A is the control: alice can open it with delete access, so her refusals on the others cannot
// come from missing rights.
TEST_F(Decisions, FixedFoldersUnderSharedRefuseNonAdministrators) {
  struct Case {
    const char *who;
    const char *folder;
    int rc;
  };
  // alice holds RWD on Proj and Fixed: only the marker stops her. An unreadable marker value
  // counts as fixed for a directory open with delete access.
  const std::vector<Case> cases = {
      {"alice", "Shared/Proj/Pinned", -1}, {"kvadmin", "Shared/Proj/Pinned", 0},
      {"alice", "Shared/Fixed", -1},       {"kvadmin", "Shared/Fixed", 0},
      {"alice", "Shared/Odd", -1},         {"kvadmin", "Shared/Odd", 0},
      {"alice", "Shared/Proj/A", 0},
  };
  for (const Case &c : cases) {
    Session s(u(c.who));
    int nav = -1;
    // The mask 0x10000 is what makes this a delete-open. The same call with 0 follows, so the mask
    // is the only difference between the two results.
    const Outcome del = pre(u(c.who), [&](kv_perm_ctx_t **ctx) {
      return fdopendir_preprocess(kRoot, c.folder, 0x10000, s.priv(), &nav, ctx);
    });
    EXPECT_EQ(del.rc, c.rc) << c.who << " delete-open of " << c.folder;
    if (c.rc != 0) {
      EXPECT_EQ(del.err, EACCES);
    }
    // Without delete access the folder opens as its entries allow.
    const Outcome plain = pre(u(c.who), [&](kv_perm_ctx_t **ctx) {
      return fdopendir_preprocess(kRoot, c.folder, 0, s.priv(), &nav, ctx);
    });
    EXPECT_EQ(plain.rc, 0) << c.who << " open of " << c.folder;
  }

  // The open of a folder with delete access and the rename follow the same rule.
  for (const char *who : {"alice", "kvadmin"}) {
    Session s(u(who));
    // One expected value serves both the open and the rename, which is how the loop states that
    // they share the rule.
    const int want = std::string(who) == "kvadmin" ? 0 : -1;
    e_open_mode_t mode = OPENMODE_READ;
    e_fsop_type_t op = FSOP_INVAL;
    // The path argument is a writable char pointer, so it points into this string's own buffer.
    // The string must outlive the call and the pointer must not be freed.
    std::string full = P("Shared/Proj/Pinned");
    char *fullp = full.data();
    int created = -1;
    struct stat st {};
    {
      // The switch of user lasts for this block only; the rename after it starts from the test's
      // own identity again.
      AsUser as(u(who));
      errno = 0;
      // The 1 after created is the request for delete access.
      EXPECT_EQ(open_preprocess(kRoot, "Shared/Proj/Pinned", &mode, &op, &fullp, &created, 1, s.priv(), &st, "h",
                                nullptr, 0),
                want)
          << who;
      if (want) {
        EXPECT_EQ(errno, EACCES);
      }
    }
    int is_dir = -1;
    EXPECT_EQ(rename_as(u(who), "Shared/Proj/Pinned", "Shared/Proj/Pinned2", &is_dir, s.priv()).rc, want) << who;
  }
  // A lies beside Pinned and has no marker, so its successful rename shows that alice was stopped
  // by the marker and not by her rights on Proj.
  Session alice(u("alice"));
  int is_dir = -1;
  EXPECT_EQ(rename_as(u("alice"), "Shared/Proj/A", "Shared/Proj/A2", &is_dir, alice.priv()).rc, 0);
}

// The rule depends on depth. Private and Private/alice are refused with delete access even to
// their owner or an administrator, while Private/alice/x, one level further down, is allowed.
TEST_F(Decisions, PrivateAndUserFoldersCannotBeOpenedWithDeleteAccess) {
  struct Case {
    const char *who;
    const char *path;
    int delete_access;
    int open_rc;    // open of the folder
    int create_rc;  // SMB create (open) of the folder
  };
  const std::vector<Case> cases = {
      {"kvadmin", "Private", 1, -1, -1},      {"alice", "Private", 1, -1, -1},
      {"alice", "Private/alice", 1, -1, -1},  {"kvadmin", "Private/alice", 1, -1, -1},
      {"alice", "Private/alice/x", 1, 0, 0},  {"alice", "Private/alice", 0, 0, 0},
      // Without delete access the verdict decides: reading any folder is allowed, opening
      // another user's folder as a directory is not.
      {"bob", "Private/alice", 0, 0, -1},
  };
  for (const Case &c : cases) {
    Session s(u(c.who));
    const std::string full = P(c.path);
    const std::string what = std::string(c.who) + " " + c.path + " delete " + std::to_string(c.delete_access);
    // Started before both calls, so the final check for an empty list covers the open and the
    // create together.
    kvtest::LogCapture log;
    {
      e_open_mode_t mode = OPENMODE_READ;
      e_fsop_type_t op = FSOP_INVAL;
      // Each call gets its own writable copy; full stays untouched for the log lookup at the end.
      std::string buf = full;
      char *fullp = buf.data();
      int created = -1;
      struct stat st {};
      AsUser as(u(c.who));
      errno = 0;
      EXPECT_EQ(open_preprocess(kRoot, c.path, &mode, &op, &fullp, &created, c.delete_access, s.priv(), &st, "h",
                                nullptr, 0),
                c.open_rc)
          << what;
      if (c.open_rc != 0) {
        EXPECT_EQ(errno, EACCES) << what;
      }
    }
    const Outcome o = pre(u(c.who), [&](kv_perm_ctx_t **ctx) {
      std::string buf = full;
      char *fullp = buf.data();
      // The open takes a plain flag but this call takes an access mask, hence the translation to
      // 0x10000. The 0 after the path opens an existing folder; making a new one passes 1.
      return create_dir_preprocess(c.delete_access ? 0x10000 : 0, c.path, &fullp, 0, kRoot, s.priv(), ctx);
    });
    EXPECT_EQ(o.rc, c.create_rc) << what;
    if (c.create_rc != 0) {
      EXPECT_EQ(o.err, EACCES) << what;
    }
    // Refused before any verdict was asked for.
    if (c.delete_access && c.open_rc != 0) {
      EXPECT_TRUE(ops_on(log, full).empty()) << what;
    }
  }
  // Not even the reserved user may delete them.
  Session s(u("carol"));
  // This flag lets a user past the verdicts, as the mkdir of the reserved user shows in a later
  // test. The refusal here therefore proves that the folder rule is applied independently of that
  // shortcut.
  s.priv()->reserved_user = 1;
  std::string buf = P("Private/alice");
  char *fullp = buf.data();
  EXPECT_EQ(pre(u("carol"), [&](kv_perm_ctx_t **ctx) {
              return create_dir_preprocess(0x10000, "Private/alice", &fullp, 0, kRoot, s.priv(), ctx);
            }).rc,
            -1);
}

// The operation follows from the disposition and from whether the file exists. Disposition 3
// becomes FSOP_OPEN_WRITE on f.txt but FSOP_CREATE on new.txt, and 4 becomes FSOP_OPEN_WRITE on
// f.txt but FSOP_INVAL on new.txt.
TEST_F(Decisions, OverwriteOfAMissingFileIsRefusedAndOpenIfIsACreate) {
  struct Case {
    const char *who;
    const char *path;
    uint32_t disposition;
    int rc;
    int exists;
    std::vector<int> ops;
  };
  const std::vector<Case> cases = {
      {"alice", "Shared/Proj/new.txt", 4, -1, 0, {FSOP_INVAL}},  // nothing to overwrite: an invalid operation
      {"alice", "Shared/Proj/new.txt", 3, 0, 0, {FSOP_CREATE}},
      {"alice", "Shared/Proj/f.txt", 4, 0, 1, {FSOP_OPEN_WRITE}},
      {"alice", "Shared/Proj/f.txt", 3, 0, 1, {FSOP_OPEN_WRITE}},
      {"alice", "Shared/Proj/new.txt", 5, 0, 0, {FSOP_CREATE}},
      // An administrator may write files directly in Shared but never create one there: the
      // check is the create's.
      {"kvadmin", "Shared/new.txt", 3, -1, 0, {FSOP_CREATE}},
      {"carol", "Shared/Proj/new.txt", 2, -1, 0, {FSOP_CREATE}},
      {"bob", "Shared/Proj/f.txt", 1, 0, 1, {FSOP_OPEN_READ}},
  };
  for (const Case &c : cases) {
    Session s(u(c.who));
    kvtest::LogCapture log;
    // Starts outside 0 and 1, so the call has to fill it, on refused rows as well.
    int exists = -1;
    const std::string full = P(c.path);
    const Outcome o = pre(u(c.who), [&](kv_perm_ctx_t **ctx) {
      std::string buf = full;
      char *fullp = buf.data();
      // Only the path and the disposition vary between rows; the other arguments are fixed, so a
      // changed result comes from those two or from the user.
      return create_file_preprocess(0, &fullp, c.path, c.path, ctx, &exists, 0x80, c.disposition, 0x40, kRoot,
                                    s.priv());
    });
    const std::string what = std::string(c.who) + " " + c.path + " disposition " + std::to_string(c.disposition);
    EXPECT_EQ(o.rc, c.rc) << what;
    if (c.rc != 0) {
      EXPECT_EQ(o.err, EACCES) << what;
    }
    EXPECT_EQ(exists, c.exists) << what;
    // Even the invalid operation shows up here: the overwrite of a missing file is refused through
    // the enforcer, not by an early return.
    EXPECT_EQ(ops_on(log, full), c.ops) << what;
  }
}

// The mode is both input and output. OPENMODE_CREATE goes in and OPENMODE_WRITE comes out, so
// afterwards only the operation still tells a create from a write.
TEST_F(Decisions, OpenMapsModesAndStaysAsTheUser) {
  struct Case {
    e_open_mode_t in;
    e_open_mode_t out;
    e_fsop_type_t op;
    int rc;
  };
  const std::vector<Case> cases = {
      {OPENMODE_READ, OPENMODE_READ, FSOP_OPEN_READ, 0},
      {OPENMODE_WRITE, OPENMODE_WRITE, FSOP_OPEN_WRITE, 0},
      {OPENMODE_CREATE, OPENMODE_WRITE, FSOP_CREATE, 0},
      {OPENMODE_CHATTR, OPENMODE_WRITE, FSOP_OPEN_CHATTR, 0},
      {OPENMODE_INVALID, OPENMODE_INVALID, FSOP_INVAL, -1},
  };
  Session s(u("alice"));
  for (const Case &c : cases) {
    e_open_mode_t mode = c.in;
    e_fsop_type_t op = FSOP_INVAL;
    std::string buf = P("Shared/Proj/f.txt");
    char *fullp = buf.data();
    int created = -1;
    struct stat st {};
    // A real context slot is passed so that the test can see it stay null; the other direct calls
    // to this function pass nullptr.
    kv_perm_ctx_t *ctx = nullptr;
    // Declared inside the loop, so the identity is dropped and taken again for each mode.
    AsUser as(u("alice"));
    errno = 0;
    EXPECT_EQ(open_preprocess(kRoot, "Shared/Proj/f.txt", &mode, &op, &fullp, &created, 0, s.priv(), &st, "h", &ctx,
                              0),
              c.rc)
        << c.in;
    if (c.rc != 0) {
      EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(mode, c.out) << c.in;
    EXPECT_EQ(op, c.op) << c.in;
    // The caller raises itself for the real open.
    EXPECT_EQ(ctx, nullptr);
    // Checked while still inside the user's scope: whatever the call did on the way, it must
    // return under the user's identity.
    EXPECT_EQ(geteuid(), u("alice").uid);
    if (c.rc == 0) {
      // f.txt exists, so the flag is 0 even for the row that asks for FSOP_CREATE. The size is the
      // length of "twelve bytes", which SetUp writes.
      EXPECT_EQ(created, 0);
      EXPECT_EQ(st.st_size, 12);
    }
  }
  // A missing object is a new file; an absent name answers 12.
  e_open_mode_t mode = OPENMODE_CREATE;
  e_fsop_type_t op = FSOP_INVAL;
  // A null path asks the function to build the full name itself.
  char *fullp = nullptr;
  int created = -1;
  struct stat st {};
  {
    AsUser as(u("alice"));
    EXPECT_EQ(open_preprocess(kRoot, "Shared/Proj/new.txt", &mode, &op, &fullp, &created, 0, s.priv(), &st, "h",
                              nullptr, 0),
              0);
  }
  EXPECT_EQ(created, 1);
  ASSERT_NE(fullp, nullptr);
  EXPECT_STREQ(fullp, "/kalvor/Shared/Proj/new.txt");  // built from the root when not given
  // The built path belongs to the caller and is released with free, not delete.
  std::free(fullp);
  // Both values are set afresh because the call may rewrite the mode, and the old path has just
  // been freed.
  mode = OPENMODE_READ;
  fullp = nullptr;
  // Here the code is the return value itself, not -1 with the reason in errno.
  EXPECT_EQ(open_preprocess(kRoot, nullptr, &mode, &op, &fullp, &created, 0, s.priv(), &st, "h", nullptr, 0), 12);
}

// The refusals do not share one errno: rmdir and stat answer EPERM, and the other functions in the
// table answer EACCES. A caller that passes errno on depends on this difference.
TEST_F(Decisions, VerdictsAndErrnoConventions) {
  struct Case {
    const char *who;
    const char *what;
    const char *rel;
    int rc;
    int err;
  };
  // The chdir rows cover the accepted spellings: a relative name, an absolute name under the root,
  // the root itself and "/". An absolute path elsewhere, such as "/etc", is refused. carol may
  // stat or enter the root although nothing below it is open to her.
  const std::vector<Case> cases = {
      {"bob", "mkdir", "Shared/Proj/New", 0, 0},        {"carol", "mkdir", "Shared/Proj/New", -1, EACCES},
      {"alice", "rmdir", "Shared/Proj/A", 0, 0},        {"bob", "rmdir", "Shared/Proj/A", -1, EPERM},
      {"bob", "unlink", "Shared/Proj/f.txt", 0, 0},     {"carol", "unlink", "Shared/Proj/f.txt", -1, EACCES},
      {"bob", "lstat", "Shared/Proj/f.txt", 0, 0},      {"carol", "lstat", "Shared/Proj/f.txt", -1, EACCES},
      {"bob", "stat", "Shared/Proj/f.txt", 0, 0},       {"carol", "stat", "Shared/Proj/f.txt", -1, EPERM},
      {"carol", "stat", ".", 0, 0},                     {"bob", "chdir", "Shared/Proj", 0, 0},
      {"bob", "chdir", "/kalvor/Shared/Proj", 0, 0},    {"carol", "chdir", "/", 0, 0},
      {"carol", "chdir", "/kalvor", 0, 0},              {"carol", "chdir", "Shared/Proj", -1, EACCES},
      {"bob", "chdir", "/etc", -1, EACCES},             {"bob", "statvfs", "Shared/Proj", 0, 0},
      {"carol", "statvfs", "Shared/Proj", -1, EACCES},  {"bob", "create_dir", "Shared/Proj/New", 0, 0},
      {"bob", "create_dir_open", "Shared/Proj", 0, 0},  {"carol", "create_dir", "Shared/Proj/New", -1, EACCES},
      {"bob", "fdopendir", "Shared/Proj", 0, 0},        {"carol", "fdopendir", "Shared/Proj", -1, EACCES},
  };
  for (const Case &c : cases) {
    Session s(u(c.who));
    // For the absolute chdir rows the joined path is not meaningful ("/kalvor//etc"), which does
    // no harm because that branch passes only rel.
    const std::string what = c.what, rel = c.rel, full = P(c.rel);
    const Outcome o = pre(u(c.who), [&](kv_perm_ctx_t **ctx) -> int {
      std::string buf = full;
      char *fullp = buf.data();
      int nav = -1;
      if (what == "mkdir") return mkdir_preprocess(kRoot, rel.c_str(), full.c_str(), s.priv(), ctx);
      if (what == "rmdir") return rmdir_preprocess(full.c_str(), kRoot, rel.c_str(), s.priv(), ctx);
      if (what == "unlink") return unlink_preprocess(kRoot, rel.c_str(), full.c_str(), s.priv(), ctx);
      if (what == "lstat") return lstat_preprocess(kRoot, rel.c_str(), ctx, s.priv());
      if (what == "stat") return stat_preprocess(s.priv(), rel.c_str(), kRoot, ctx);
      if (what == "chdir") return chdir_preprocess(rel.c_str(), kRoot, s.priv(), ctx);
      if (what == "statvfs") return statvfs_preprocess(kRoot, rel.c_str(), s.priv(), ctx);
      if (what == "create_dir") return create_dir_preprocess(0, rel.c_str(), &fullp, 1, kRoot, s.priv(), ctx);
      if (what == "create_dir_open") return create_dir_preprocess(0, rel.c_str(), &fullp, 0, kRoot, s.priv(), ctx);
      if (what == "fdopendir") return fdopendir_preprocess(kRoot, rel.c_str(), 0, s.priv(), &nav, ctx);
      // A name that matches no branch fails here, and -2 equals no expected result, so a mistyped
      // row cannot pass unnoticed.
      ADD_FAILURE() << what;
      return -2;
    });
    EXPECT_EQ(o.rc, c.rc) << c.who << " " << what << " " << rel;
    if (c.rc != 0) {
      EXPECT_EQ(o.err, c.err) << c.who << " " << what << " " << rel;
    }
  }
  // The reserved user skips every verdict.
  Session s(u("carol"));
  // carol was refused this same mkdir in the table, so the 0 below is due to the flag alone.
  s.priv()->reserved_user = 1;
  EXPECT_EQ(pre(u("carol"), [&](kv_perm_ctx_t **ctx) {
              return mkdir_preprocess(kRoot, "New", P("Shared/Proj/New").c_str(), s.priv(), ctx);
            }).rc,
            0);
  // Missing names are allocation failures in the library's terms.
  errno = 0;
  // Called directly with a null context, since the missing name has to be caught before anything
  // else is needed.
  EXPECT_EQ(lstat_preprocess(kRoot, nullptr, nullptr, s.priv()), -1);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(stat_preprocess(s.priv(), nullptr, kRoot, nullptr), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// Without a record for the saved identity the stat, create and listing checks decide alone:
// the caller keeps its identity on a grant, and a refusal is the same as with a record.
TEST_F(Decisions, ChecksWithoutARecordKeepTheIdentity) {
  struct Case {
    const char *what, *who, *rel;
    int rc, err;
  };
  const std::vector<Case> cases = {
      {"stat", "bob", "Shared/Proj/f.txt", 0, 0},
      {"stat", "carol", "Shared/Proj/f.txt", -1, EPERM},
      {"create", "bob", "Shared/Proj/f.txt", 0, 0},
      {"create", "carol", "Shared/Proj/f.txt", -1, EACCES},
      {"fdopendir", "bob", "Shared/Proj", 0, 0},
      {"fdopendir", "carol", "Shared/Proj", -1, EACCES},
  };
  for (const Case &c : cases) {
    const std::string what = std::string(c.what) + " " + c.who;
    Session s(u(c.who));
    AsUser as(u(c.who));
    errno = 0;
    int rc;
    if (std::string(c.what) == "stat") {
      rc = stat_preprocess(s.priv(), c.rel, kRoot, nullptr);
    } else if (std::string(c.what) == "fdopendir") {
      int nav = -1;
      rc = fdopendir_preprocess(kRoot, c.rel, 0, s.priv(), &nav, nullptr);
    } else {
      // An open of the status only (FILE_READ_ATTRIBUTES, FILE_OPEN), as the module makes it.
      std::string buf = P(c.rel);
      char *fullp = buf.data();
      int exists = -1;
      rc = create_file_preprocess(0, &fullp, c.rel, c.rel, nullptr, &exists, 0x80, 1, 0x40, kRoot, s.priv());
      EXPECT_EQ(exists, 1) << what;
    }
    EXPECT_EQ(rc, c.rc) << what;
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err) << what;
    }
    EXPECT_EQ(geteuid(), u(c.who).uid) << what;
  }
}

TEST_F(Decisions, CachedStatVerdictsAreAnsweredWithoutTheEnforcer) {
  Session s(u("bob"));
  // This first call fills the session's cache. The capture must start after it, or its own
  // enforcer line would be counted against the second call.
  EXPECT_EQ(pre(u("bob"), [&](kv_perm_ctx_t **ctx) { return stat_preprocess(s.priv(), "Shared/Proj", kRoot, ctx); }).rc, 0);
  kvtest::LogCapture log;
  EXPECT_EQ(pre(u("bob"), [&](kv_perm_ctx_t **ctx) { return stat_preprocess(s.priv(), "Shared/Proj", kRoot, ctx); }).rc, 0);
  EXPECT_TRUE(ops_on(log, P("Shared/Proj")).empty());

  // A directory listing checks each entry through the same cache.
  char buf[64];
  int verdict = 0;
  {
    AsUser as(u("bob"));
    // The entry's path is built in buf: "Shared/Proj/f.txt" takes 17 characters and a terminator,
    // which fits in 64 bytes but not in the 10 offered below.
    readir_postprocess(&verdict, "f.txt", "Shared/Proj", buf, sizeof buf, kRoot, s.priv());
  }
  EXPECT_EQ(verdict, KVPERMS_HAS_PERMS);
  EXPECT_STREQ(buf, "Shared/Proj/f.txt");
  // An entry whose path does not fit is hidden, never checked under a cut name.
  readir_postprocess(&verdict, "f.txt", "Shared/Proj", buf, 10, kRoot, s.priv());
  // The verdict still held KVPERMS_HAS_PERMS from the entry before, so the call must overwrite it
  // and not merely return early.
  EXPECT_NE(verdict, KVPERMS_HAS_PERMS);
}

// While the marker watch sees nothing in its folder, the persisted map's presence is taken from
// it; its removal is seen by the next check all the same, which fails closed.
TEST_F(Decisions, ARemovedPersistedMapRefusesTheNextStatCheck) {
  Session s(u("bob"));
  auto stat_of = [&](const char *rel) {
    // The module's form: the check alone, as the user.
    AsUser as(u("bob"));
    errno = 0;
    const int rc = stat_preprocess(s.priv(), rel, kRoot, nullptr);
    return Outcome{rc, errno};
  };
  // Uncached checks, the later ones answered with the watch standing for the file.
  EXPECT_EQ(stat_of("Shared/Proj/f.txt").rc, 0);
  EXPECT_EQ(stat_of("Shared/Proj/A").rc, 0);
  EXPECT_EQ(stat_of("Shared/Proj/A/a.txt").rc, 0);
  const std::string image = kvtest::read_file(KALVOR_PERMBE_MAP_PATH);
  ASSERT_EQ(unlink(KALVOR_PERMBE_MAP_PATH), 0);
  const Outcome gone = stat_of("Shared/Proj/Sub");
  EXPECT_EQ(gone.rc, -1);
  EXPECT_EQ(gone.err, EPERM);
  kvtest::write_file(KALVOR_PERMBE_MAP_PATH, image);
  EXPECT_EQ(stat_of("Shared/Proj/Pinned").rc, 0);
}

// "." stands for the working directory and comes back relative to the root, "Shared/Proj" or "."
// for the root itself. A named folder such as "Sub" comes back as given, without the working
// directory in front.
TEST_F(Decisions, OpendirChecksTheNamedFolder) {
  // The rows hold pointers to these sessions, so both are created before the table and outlive it.
  Session bob(u("bob")), carol(u("carol"));
  struct Case {
    Session *s;
    const char *who, *name, *cwd, *rel;
    int rc;
  };
  const std::vector<Case> cases = {
      {&bob, "bob", ".", "/kalvor/Shared/Proj", "Shared/Proj", 0},
      {&bob, "bob", ".", "/kalvor", ".", 0},
      {&bob, "bob", "Sub", "/kalvor/Shared/Proj", "Sub", 0},
      {&carol, "carol", ".", "/kalvor/Shared/Proj", nullptr, -1},
      {&carol, "carol", "Proj", "Shared", nullptr, -1},
  };
  for (const Case &c : cases) {
    // Starting from null lets the refused rows check that no name was handed out.
    char *rel = nullptr;
    int nav = -1;
    const Outcome o = pre(u(c.who), [&](kv_perm_ctx_t **ctx) {
      return opendir_preprocess(c.name, c.cwd, kRoot, &rel, ctx, c.s->priv(), &nav);
    });
    EXPECT_EQ(o.rc, c.rc) << c.who << " " << c.cwd << " " << c.name;
    if (c.rel)
      EXPECT_STREQ(rel, c.rel);
    else
      EXPECT_EQ(rel, nullptr);
    // The name belongs to the caller; on refused rows this is free(nullptr), which does nothing.
    std::free(rel);
  }
}

}  // namespace
}  // namespace kvproc
