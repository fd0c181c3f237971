/*
 * Builds the world in which the processing tests run and decodes what the library leaves behind.
 * The suite setup creates users, group list, configuration, shared buffers and permission maps
 * once, in an order where later steps use earlier ones, and the suite teardown removes them.
 * Before each test the folder tree on disk is rebuilt to match the maps and both record buffers
 * start empty. The tests then call the library and read the results through the helpers here,
 * which walk the buffers record by record, pick operations out of the debug log or read an
 * attribute.
 */
#include "processing_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "grouplist_writer.hpp"
#include "kalvor_grouplist.h"
#include "kalvor_params.h"
#include "kalvor_staging.h"

namespace kvproc {

using kvfix::dir;
using kvfix::leaf;
using kvfix::user;
using kvworld::make_dir;
using kvworld::make_file;

namespace {

// The same numbers tie each reserved group to its members in the group list below.
constexpr uint32_t kAdmins = 7001, kPowerUsers = 7002;

// An unset string in an unpacked message may be null; it becomes "" so that tests can compare it
// directly.
std::string text(const char *s) { return s ? s : ""; }

// Records follow each other without padding: read the head by value.
staging_data_t record_head(const staging_buffer_t *b, uint32_t off) {
  staging_data_t head;
  std::memcpy(&head, reinterpret_cast<const unsigned char *>(b) + off, sizeof head);
  return head;
}

const uint8_t *payload(const staging_buffer_t *b, uint32_t off) {
  return reinterpret_cast<const uint8_t *>(b) + off + KV_STAGING_REC_HDR_SIZE;
}

}  // namespace

std::map<std::string, User> ProcessingTest::users_;
kvtest::TempDir *ProcessingTest::tmp_ = nullptr;
std::string ProcessingTest::staging_dir_, ProcessingTest::audit_dir_;

void ProcessingTest::SetUpTestSuite() {
  ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
  // This test links the library's objects statically: behave as the loaded library does.
  kv_staging_set_role(KV_STAGING_ROLE_LIBRARY);
  debug_printf_set_stream(nullptr);
  // The users come first because their uids are needed for the permission map below.
  for (const char *name : {"kvadmin", "alice", "bob", "carol"}) users_[name] = kvworld::add_user(name);
  mkdir("/etc/kalvor", 0755);
  kvfixture::GroupListWriter gl;
  gl.reserved(KALVOR_ADMINS_GROUP, kAdmins).reserved(KALVOR_POWERUSERS_GROUP, kPowerUsers);
  gl.user("kvadmin", {kAdmins}).user("alice", {kPowerUsers}).user("bob", {kPowerUsers});
  // carol has no entry: a standard user.
  ASSERT_TRUE(gl.write(KALVOR_GROUPLIST_PATH));

  tmp_ = new kvtest::TempDir();
  staging_dir_ = *tmp_ / "staging";
  audit_dir_ = *tmp_ / "audit";
  ASSERT_EQ(mkdir(staging_dir_.c_str(), 0770), 0);
  ASSERT_EQ(mkdir(audit_dir_.c_str(), 0770), 0);
  ASSERT_EQ(create_config_buffer(), 0);
  // Tests look for records in the buffers, so nothing should be flushed early: 80 percent of 65536
  // is about 52428 bytes, far more than a few records take. The debug level matters too, since
  // ops_on depends on the enforcer's log lines.
  kvtest::write_file(*tmp_ / "sweeper.conf",
                     "[SWEEPER]\nstaging buffer size = 65536\nflush fill threshold pct = 80\nstaging dir = " +
                         staging_dir_ + "\nauditing dir = " + audit_dir_ +
                         "\nauditing buffer size = 65536\nauditing flush interval = 3600\n[VFS]\ndebug level = 10\n");
  ASSERT_EQ(read_config_file_from((*tmp_ / "sweeper.conf").c_str()), 0);
  ASSERT_EQ(create_staging_buffer(), 0);
  // Success is 1 here, unlike the calls above that return 0.
  ASSERT_EQ(create_eventstore_staging_semaphore(), 1);

  // Bob may read and write in Proj, alice may also delete there.
  const uint32_t alice = users_["alice"].uid, bob = users_["bob"].uid;
  // The numbers are permission masks: 3 is read and write, 7 adds delete. A, Sub and Pinned have
  // no entries of their own and follow Proj, and carol appears nowhere. Names here must match the
  // tree that SetUp makes on disk.
  kvworld::load_map(dir("/", {},
                        {dir("Shared", {},
                             {dir("Proj", {user(bob, 3), user(alice, 7)},
                                  {dir("A", {}, {leaf("a.txt")}), dir("Sub", {}, {}), dir("Pinned", {}, {}),
                                   leaf("f.txt")}),
                              dir("Fixed", {user(bob, 7), user(alice, 7)}, {}),
                              dir("Odd", {user(bob, 7), user(alice, 7)}, {})}),
                         leaf("Private")}));
}

void ProcessingTest::TearDownTestSuite() {
  kvworld::unload_maps();
  destroy_eventstore_staging_buffer_semaphore();
  remove_staging_buffers();
  detach_config_buffer();
  remove_config_buffer();
  delete tmp_;
  tmp_ = nullptr;
}

// A fresh tree for every case: renames and markers of one case never reach the next.
void ProcessingTest::SetUp() {
  // Only the disk is reset; the maps stay loaded for the whole suite.
  ASSERT_EQ(kvtest::run({"rm", "-rf", "/kalvor/Shared", "/kalvor/Private"}), 0);
  make_dir("/kalvor/Shared");
  make_dir("/kalvor/Shared/Proj");
  make_dir("/kalvor/Shared/Proj/A");
  make_file("/kalvor/Shared/Proj/A/a.txt");
  make_dir("/kalvor/Shared/Proj/Sub");
  make_dir("/kalvor/Shared/Proj/Pinned");
  // Exactly 12 bytes, a size that the open and audit tests check.
  kvtest::write_file("/kalvor/Shared/Proj/f.txt", "twelve bytes");
  make_dir("/kalvor/Shared/Fixed");
  make_dir("/kalvor/Shared/Odd");
  make_dir("/kalvor/Private");
  make_dir("/kalvor/Private/alice", users_["alice"].uid, 0700);
  make_dir("/kalvor/Private/alice/x", users_["alice"].uid, 0700);
  // Fixed folders carry the marker with an empty value; any other value is not trusted.
  ASSERT_EQ(setxattr("/kalvor/Shared/Fixed", XATTR_FIXED_FOLDER, "", 0, 0), 0);
  ASSERT_EQ(setxattr("/kalvor/Shared/Proj/Pinned", XATTR_FIXED_FOLDER, "", 0, 0), 0);
  ASSERT_EQ(setxattr("/kalvor/Shared/Odd", XATTR_FIXED_FOLDER, "1", 1, 0), 0);
  clear_events();
  init_audit_buffer();
}

void ProcessingTest::TearDown() {
  // The audit buffer is ordinary heap memory of this process. The pointer is cleared because
  // audits() and later code test it for null.
  std::free(global_read_audit_buffer);
  global_read_audit_buffer = nullptr;
  set_reserved_user_uid(0);
  // Catches a test that leaves the process under a user's identity, which would upset the ones
  // after it.
  ASSERT_EQ(geteuid(), 0u);
}

std::vector<Event> ProcessingTest::events() {
  std::vector<Event> out;
  // The buffer is taken here and must be given back at the end, which is why a bad record leaves
  // the loop with break and does not return.
  staging_buffer_t *b = get_eventstore_staging_buffer();
  EXPECT_NE(b, nullptr);
  if (!b) return out;
  uint32_t off = KV_STAGING_HDR_SIZE;
  while (off < b->next_offset) {
    const staging_data_t head = record_head(b, off);
    EXPECT_EQ(head.sig, KV_STAGING_SIG);
    VFSEvent *ev = vfsevent__unpack(nullptr, head.size, payload(b, off));
    EXPECT_NE(ev, nullptr);
    if (!ev) break;
    out.push_back(Event{ev->optype, ev->fselem_type, text(ev->path), text(ev->rename_path), ev->uid, ev->client_pid});
    vfsevent__free_unpacked(ev, nullptr);
    // The next record starts directly behind this one's header and payload; a wrong step would
    // show up as a bad signature.
    off += KV_STAGING_REC_HDR_SIZE + head.size;
  }
  // The buffer's own counter must agree with the records found by walking it.
  EXPECT_EQ(b->num_records, out.size());
  put_eventstore_staging_buffer(b);
  return out;
}

std::vector<Audit> ProcessingTest::audits() {
  std::vector<Audit> out;
  // With auditing off there is no buffer, which reads as no audits. It is used directly, without
  // the taking and giving back that the event buffer needs.
  staging_buffer_t *b = global_read_audit_buffer;
  if (!b) return out;
  uint32_t off = KV_STAGING_HDR_SIZE;
  while (off < b->next_offset) {
    const staging_data_t head = record_head(b, off);
    AuditEvent *ae = audit_event__unpack(nullptr, head.size, payload(b, off));
    EXPECT_NE(ae, nullptr);
    if (!ae) break;
    out.push_back(Audit{text(ae->path), text(ae->ip_address), ae->size, ae->uid});
    audit_event__free_unpacked(ae, nullptr);
    off += KV_STAGING_REC_HDR_SIZE + head.size;
  }
  return out;
}

void ProcessingTest::clear_events() { ASSERT_EQ(initialize_staging_buffer(), 0); }

std::vector<int> ProcessingTest::ops_on(const kvtest::LogCapture &log, const std::string &full_path) {
  std::vector<int> ops;
  // Group 1 is the operation number and group 2 the full path. The pattern depends on the exact
  // log text, including the line break, so a changed message would make the lists come out empty.
  static const std::regex first(R"(ENFORCE_PERMS op=\((\d+)\) root=\([^)]*\) \n path=\(([^)]*)\))");
  for (const kvtest::LogLine &l : log.lines()) {
    std::smatch m;
    // Only an exact path match counts, so checks on a parent or child are left out; the order of
    // the log is kept.
    if (std::regex_search(l.text, m, first) && m[2] == full_path) ops.push_back(std::stoi(m[1]));
  }
  return ops;
}

std::string ProcessingTest::xattr(const std::string &path, const char *name) {
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  // A failed read gives the error text in angle brackets, so a missing attribute differs from one
  // with an empty value and never equals a user name.
  return n < 0 ? "<" + std::string(std::strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace kvproc
