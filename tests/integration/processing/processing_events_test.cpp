// What the processing functions report: change events in the staging buffer, audit records of
// reads, the modifying-user attribute, and the connection's start and end.
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "processing_fixture.hpp"

namespace kvproc {
namespace {

using Events = ProcessingTest;

// Passed in as the client's address and expected back unchanged in the audit records.
constexpr char kHost[] = "192.0.2.7";
// SetUp writes 12 bytes to this file, which is the size the audit checks expect.
const std::string kFile = "/kalvor/Shared/Proj/f.txt";

// A modification record as the module keeps it on the connection.
struct ModifyRecord {
  // The connection keeps a plain pointer to rec_, so this object must be declared after the
  // session and stay in place while calls use the connection.
  explicit ModifyRecord(kv_connection_private_data_t *priv, int modified) : priv_(priv) {
    rec_.is_modified = modified;
    priv_->pmodify = &rec_;
  }
  // Unhooks the record before its storage goes away; later calls then see a connection without
  // one.
  ~ModifyRecord() { priv_->pmodify = nullptr; }
  modify_file_evt_s_t rec_{};
  kv_connection_private_data_t *priv_;
};

// Runs the close handling as the user and checks that the user's identity is back afterwards,
// since writing the attribute needs higher rights. Passing valid as 0 plays a connection that no
// longer exists.
void close_as(const User &who, int audit, int fd, kv_connection_private_data_t *priv, modify_file_evt_s_t **out,
              int valid = 1) {
  AsUser as(who);
  close_preprocess(audit, fd, priv, out, valid, kHost);
  EXPECT_EQ(geteuid(), who.uid);
}

// The same descriptor goes through close_preprocess three times, which works because that function
// only reports and leaves the descriptor open. The three calls cover a modified file, an
// unmodified one with auditing on, and one with auditing off.
TEST_F(Events, CloseAfterWritesEmitsOneModifyEventAndClearsTheFlag) {
  const User &alice = u("alice");
  Session s(alice);
  ModifyRecord mod(s.priv(), 1);
  // Opened under the test's own identity before any switch of user, so the user's rights play no
  // part in getting the descriptor.
  const int fd = open(kFile.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  modify_file_evt_s_t *out = nullptr;
  close_as(alice, 1, fd, s.priv(), &out);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].optype, VFSEVENT__OP_TYPE__OPTYPE_OPEN);
  EXPECT_EQ(ev[0].fselem_type, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
  EXPECT_EQ(ev[0].path, kFile);  // read back from the descriptor
  EXPECT_EQ(ev[0].rename_path, "");
  EXPECT_EQ(ev[0].uid, alice.uid);
  EXPECT_EQ(ev[0].client_pid, getpid());
  EXPECT_EQ(mod.rec_.is_modified, 0);
  EXPECT_EQ(out, &mod.rec_);  // the connection's record is handed out
  EXPECT_EQ(xattr(kFile, XATTR_MODIFYING_USER), "alice");
  // A close that reports a change does not also count as a read, even with auditing on.
  EXPECT_TRUE(audits().empty());

  // No write in between: no second event, but the read is audited.
  close_as(alice, 1, fd, s.priv(), &out);
  // Reading the buffer does not empty it, so an unchanged count of 1 means that nothing was added.
  EXPECT_EQ(events().size(), 1u);
  std::vector<Audit> au = audits();
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0].path, kFile);
  EXPECT_EQ(au[0].ip_address, kHost);
  EXPECT_EQ(au[0].size, 12u);
  EXPECT_EQ(au[0].uid, alice.uid);

  // Auditing off: nothing at all.
  close_as(alice, 0, fd, s.priv(), &out);
  // Both counts are running totals: one event from the first close and one audit from the second.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(audits().size(), 1u);
  close(fd);
}

TEST_F(Events, CloseWithoutARecordOrAValidConnectionOrOnAFolderReportsNothing) {
  const User &bob = u("bob");
  Session s(bob);
  const int fd = open(kFile.c_str(), O_RDWR);
  const int dfd = open("/kalvor/Shared/Proj", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dfd, 0);

  modify_file_evt_s_t *out = nullptr;
  close_as(bob, 1, fd, s.priv(), &out);  // no modification record anywhere
  {
    // The record is marked as modified, so silence in this block can only come from the dead
    // connection, the folder or the unusable descriptor. The flag staying at 1 shows that the
    // change was not taken as reported.
    ModifyRecord mod(s.priv(), 1);
    close_as(bob, 1, fd, s.priv(), &out, 0);  // the connection is gone
    EXPECT_EQ(mod.rec_.is_modified, 1);
    close_as(bob, 1, dfd, s.priv(), &out);  // folders are never reported at close
    EXPECT_EQ(mod.rec_.is_modified, 1);
    // Descriptor 0 is treated like -1, as no file at all.
    close_as(bob, 1, 0, s.priv(), &out);
    close_as(bob, 1, -1, s.priv(), &out);
  }
  // Nothing was cleared in between, so one check covers all the closes above.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(audits().empty());

  // Without a connection record the caller's record counts.
  modify_file_evt_s_t local{};
  local.is_modified = 1;
  // The argument works in both directions: with no record on the connection, the one it points to
  // is used instead. This relies on ModifyRecord having cleared the connection's pointer at the
  // end of the block above.
  out = &local;
  close_as(bob, 1, fd, s.priv(), &out);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(local.is_modified, 0);
  close(fd);
  close(dfd);
}

// An audit needs all conditions at once: read mode, auditing on, an existing regular file and a
// granted open. Each row after the first breaks exactly one of them.
TEST_F(Events, ReadOnlyOpenOfARegularFileIsAuditedWhenAuditingIsOn) {
  struct Case {
    const char *who;
    const char *path;
    e_open_mode_t mode;
    int audit;
    int rc;
    bool audited;
  };
  const std::vector<Case> cases = {
      {"bob", "Shared/Proj/f.txt", OPENMODE_READ, 1, 0, true},
      {"bob", "Shared/Proj/f.txt", OPENMODE_READ, 0, 0, false},
      {"bob", "Shared/Proj/f.txt", OPENMODE_WRITE, 1, 0, false},
      {"bob", "Shared/Proj", OPENMODE_READ, 1, 0, false},             // a folder
      {"bob", "Shared/Proj/missing", OPENMODE_READ, 1, 0, false},     // nothing to read
      {"carol", "Shared/Proj/f.txt", OPENMODE_READ, 1, -1, false},    // refused: not audited
  };
  for (const Case &c : cases) {
    // The audit buffer is global and keeps growing, so it is replaced for each case to make the
    // expected count 0 or 1.
    std::free(global_read_audit_buffer);
    global_read_audit_buffer = nullptr;
    init_audit_buffer();
    Session s(u(c.who));
    e_open_mode_t mode = c.mode;
    e_fsop_type_t op = FSOP_INVAL;
    std::string full = std::string(kRoot) + "/" + c.path;
    char *fullp = full.data();
    int created = -1;
    struct stat st {};
    {
      AsUser as(u(c.who));
      EXPECT_EQ(open_preprocess(kRoot, c.path, &mode, &op, &fullp, &created, 0, s.priv(), &st, kHost, nullptr,
                                c.audit),
                c.rc)
          << c.who << " " << c.path;
    }
    const std::vector<Audit> au = audits();
    // Stops the test on a wrong count, because the checks below index the first record.
    ASSERT_EQ(au.size(), c.audited ? 1u : 0u) << c.who << " " << c.path << " mode " << c.mode;
    if (c.audited) {
      EXPECT_EQ(au[0].path, full);
      EXPECT_EQ(au[0].ip_address, kHost);
      EXPECT_EQ(au[0].size, 12u);
      EXPECT_EQ(au[0].uid, u(c.who).uid);
    }
  }
  // Covers all the cases together: the step before an open stages no change event, not even for
  // the write.
  EXPECT_TRUE(events().empty());
}

TEST_F(Events, ModifyingUserIsSetAsRootAndReplacedOnALaterChange) {
  const std::string dir = "/kalvor/Shared/Proj/A";  // root's, mode 0755
  Session alice(u("alice")), bob(u("bob"));
  {
    // The users themselves may not write attributes on it.
    AsUser as(u("alice"));
    // The precondition of this test. If users could write the attribute themselves, the checks
    // below would not show that the functions raise their rights.
    EXPECT_NE(setxattr(dir.c_str(), XATTR_MODIFYING_USER, "x", 1, 0), 0);
  }
  std::string full = dir;
  char *fullp = full.data();
  {
    AsUser as(u("alice"));
    // The folder already exists and is only reported here; the postprocess functions run after the
    // real operation and do not perform it.
    mkdir_postprocess(alice.priv(), &fullp);
    EXPECT_EQ(geteuid(), u("alice").uid);
  }
  EXPECT_EQ(xattr(dir, XATTR_MODIFYING_USER), "alice");
  {
    AsUser as(u("bob"));
    // The attribute already holds "alice", so this also covers replacing a value.
    create_dir_postprocess(dir.c_str(), bob.priv());
    EXPECT_EQ(geteuid(), u("bob").uid);
  }
  EXPECT_EQ(xattr(dir, XATTR_MODIFYING_USER), "bob");
  const std::vector<Event> ev = events();
  // Two changes to the same path stay two records in call order, although the attribute keeps only
  // the last user.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].uid, u("alice").uid);
  EXPECT_EQ(ev[1].uid, u("bob").uid);
}

TEST_F(Events, EachPostprocessReportsItsChange) {
  const User &alice = u("alice");
  Session s(alice);
  const std::string f = kFile, d = "/kalvor/Shared/Proj/A", moved = "/kalvor/Shared/Proj/B";
  struct Case {
    const char *name;
    int optype, type;
    std::string path, rename_path;
    std::string attr_on;  // where the modifying user lands; "" for none
  };
  const int FILE_ = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE, DIR_ = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR;
  // Reporting and marking are separate. "open new" stages a create event but sets no attribute,
  // while create_file does both, and ntimes is reported with the open type. For rmdir and unlink
  // the objects remain on disk here, so a stray attribute would be found.
  const std::vector<Case> cases = {
      {"mkdir", VFSEVENT__OP_TYPE__OPTYPE_MKDIR, DIR_, d, "", d},
      {"rmdir", VFSEVENT__OP_TYPE__OPTYPE_RMDIR, DIR_, d, "", ""},
      {"create_dir", VFSEVENT__OP_TYPE__OPTYPE_MKDIR, DIR_, d, "", d},
      {"open new", VFSEVENT__OP_TYPE__OPTYPE_CREATE, FILE_, f, "", ""},
      {"create_file", VFSEVENT__OP_TYPE__OPTYPE_CREATE, FILE_, f, "", f},
      {"ntimes", VFSEVENT__OP_TYPE__OPTYPE_OPEN, FILE_, f, "", f},
      {"unlink", VFSEVENT__OP_TYPE__OPTYPE_UNLINK, FILE_, f, "", ""},
      {"rename dir", VFSEVENT__OP_TYPE__OPTYPE_RENAME, DIR_, d, moved, moved},
      {"rename file", VFSEVENT__OP_TYPE__OPTYPE_RENAME, FILE_, f, moved, moved},
  };
  for (const Case &c : cases) {
    // Recreating this folder also drops the attribute of an earlier rename. It is a folder even
    // for "rename file", which still expects the file type in its event.
    ASSERT_EQ(kvtest::run({"rm", "-rf", moved}), 0);
    ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
    // The file and folder are kept between cases, so only their attributes are removed. The result
    // is ignored because there may be none to remove.
    for (const std::string &p : {f, d}) removexattr(p.c_str(), XATTR_MODIFYING_USER);
    clear_events();
    const std::string name = c.name;
    {
      AsUser as(alice);
      std::string buf = c.path;
      char *bufp = buf.data();
      if (name == "mkdir") mkdir_postprocess(s.priv(), &bufp);
      if (name == "rmdir") rmdir_postprocess(c.path.c_str(), s.priv());
      if (name == "create_dir") create_dir_postprocess(c.path.c_str(), s.priv());
      if (name == "open new") {
        EXPECT_EQ(open_postprocess(nullptr, nullptr, &bufp, 1, s.priv()), 0);
      }
      if (name == "create_file") create_file_postprocess(s.priv(), c.path.c_str());
      if (name == "ntimes") ntimes_file_postprocess(c.path.c_str(), s.priv());
      if (name == "unlink") unlink_postprocess(c.path.c_str(), s.priv());
      // The new name comes before the old one, and the number tells a folder (1) from a file (0).
      if (name == "rename dir") rename_postprocess(moved.c_str(), c.path.c_str(), 1, s.priv());
      if (name == "rename file") rename_postprocess(moved.c_str(), c.path.c_str(), 0, s.priv());
    }
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u) << name;
    EXPECT_EQ(ev[0].optype, c.optype) << name;
    EXPECT_EQ(ev[0].fselem_type, c.type) << name;
    EXPECT_EQ(ev[0].path, c.path) << name;
    EXPECT_EQ(ev[0].rename_path, c.rename_path) << name;
    EXPECT_EQ(ev[0].uid, alice.uid) << name;
    // All three paths are checked, so an attribute on the wrong object fails as well as a missing
    // one. An empty attr_on matches no path.
    for (const std::string &p : {f, d, moved})
      EXPECT_EQ(xattr(p, XATTR_MODIFYING_USER) == "alice", p == c.attr_on) << name << " on " << p;
  }
  // A newly-created flag of 0 reports nothing.
  clear_events();
  std::string buf = f;
  char *bufp = buf.data();
  EXPECT_EQ(open_postprocess(nullptr, nullptr, &bufp, 0, s.priv()), 0);
  EXPECT_TRUE(events().empty());
  // Events of the reserved user are not recorded.
  set_reserved_user_uid(alice.uid);
  unlink_postprocess(f.c_str(), s.priv());
  EXPECT_TRUE(events().empty());
}

// Stale state is planted first, so that each value seen after connecting must come from
// connect_preprocess. The second half checks that disconnecting moves the staged records to disk
// and does not just drop them.
TEST_F(Events, ConnectLoadsTheSessionAndDisconnectFlushesItsBuffers) {
  const User &alice = u("alice");
  Session s(alice);
  kv_connection_private_data_t *priv = s.priv();
  // Without this entry the cache could already be empty and the check after connecting would prove
  // nothing.
  add_tlb_entry("Shared/Proj", -1, FSOP_STAT, KVPERMS_HAS_PERMS, &priv->vfs_table_cache);
  // The group list is emptied here for the same reason; the pointer is also cleared so that the
  // freed memory is not used again.
  std::free(priv->groupmap.gids);
  priv->groupmap.gids = nullptr;
  priv->groupmap.num_sup_gids = 0;
  std::free(global_read_audit_buffer);
  global_read_audit_buffer = nullptr;

  // A starting value other than 0 shows that the counter is incremented, here from 4 to 5, and not
  // just set.
  int users = 4;
  {
    AsUser as(alice);
    ASSERT_EQ(connect_preprocess("alice", priv, 1, &users), 0);
  }
  EXPECT_EQ(users, 5);
  EXPECT_EQ(priv->vfs_table_cache.vfs_tlb_end, 0);  // an empty cache
  EXPECT_EQ(priv->groupmap.num_sup_gids, 1);        // the user's groups
  ASSERT_NE(global_read_audit_buffer, nullptr);     // auditing is on for the share

  // One change and one audited read, then the client goes.
  std::string full = kFile;
  char *fullp = full.data();
  e_open_mode_t mode = OPENMODE_READ;
  e_fsop_type_t op = FSOP_INVAL;
  int created = 0;
  struct stat st {};
  {
    AsUser as(alice);
    // Stages one change event, and the open after it adds one audit record, so both buffers have
    // something to flush.
    ntimes_file_postprocess(kFile.c_str(), priv);
    ASSERT_EQ(open_preprocess(kRoot, "Shared/Proj/f.txt", &mode, &op, &fullp, &created, 0, priv, &st, kHost, nullptr, 1),
              0);
    disconnect_preprocess(priv, 1);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(audits().empty());
  EXPECT_EQ(priv->groupmap.gids, nullptr);
  for (const std::string &dir : {staging_dir_, audit_dir_}) {
    std::string out;
    // Looks for dump files that are not empty; a file without content would not show that the
    // record was written.
    ASSERT_EQ(kvtest::run({"find", dir, "-name", "pending_*", "-size", "+0"}, &out), 0);
    EXPECT_NE(out, "") << "no dump in " << dir;
    // Both directories are shared by the whole suite, so the dumps are removed while the
    // directories themselves stay.
    ASSERT_EQ(kvtest::run({"find", dir, "-mindepth", "1", "-delete"}), 0);
  }

  // Auditing off: no audit buffer is made.
  std::free(global_read_audit_buffer);
  global_read_audit_buffer = nullptr;
  // The user counter is optional: null is accepted here.
  ASSERT_EQ(connect_preprocess("alice", priv, 0, nullptr), 0);
  EXPECT_EQ(global_read_audit_buffer, nullptr);
  disconnect_preprocess(priv, 0);
}

}  // namespace
}  // namespace kvproc
