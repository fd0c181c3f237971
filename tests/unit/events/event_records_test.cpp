// VFSEvent and AuditEvent records: wire bytes, staging framing, stamping and who is not recorded.
#include <climits>
#include <cstdint>

#include "events_fixture.hpp"

using namespace std::string_literals;

namespace kvevents {
namespace {

// Prints bytes as upper-case pairs with spaces between them, so a failed comparison shows which
// byte differs. The bytes 0x08 0x01 become "08 01".
std::string hex(const std::string &s) {
  static const char *digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Lowest byte first, whatever the byte order of the host: 17 gives 11 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The path points to a string literal, so the event needs no cleanup and must not go to
// vfsevent__free_unpacked.
VFSEvent mkdir_event() {
  VFSEvent ev;
  vfsevent__init(&ev);
  ev.client_pid = 1;
  ev.path = const_cast<char *>("/a");
  ev.uid = 1000;
  ev.optype = VFSEVENT__OP_TYPE__OPTYPE_MKDIR;
  ev.time_sec = 0;
  ev.time_usec = 0;
  ev.fselem_type = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_DIR;
  return ev;
}

using EventRecords = EventsTest;

TEST_F(EventRecords, MkdirEventPacksToSeventeenBytesInATwentyFiveByteRecord) {
  VFSEvent ev = mkdir_event();
  // Each field is a tag byte and its value: pid 1 (08 01), path (12, length 02, 2F 61), uid 1000
  // (18 E8 07), optype (28 03), two zero times (30 00 38 00) and element type (40 01). 1000 is
  // split into seven-bit groups, low group first: 0x68 with the continuation bit gives E8, then
  // 07. The s suffix keeps the zero bytes, where a plain C string would end.
  const std::string payload = "\x08\x01\x12\x02\x2F\x61\x18\xE8\x07\x28\x03\x30\x00\x38\x00\x40\x01"s;
  ASSERT_EQ(payload.size(), 17u);
  EXPECT_EQ(vfsevent__get_packed_size(&ev), 17u);

  staging_data_t *rec = create_staging_data_buf(&ev);
  ASSERT_NE(rec, nullptr);
  // The head is the payload size and then the signature, four bytes each, so 8 + 17 = 25 bytes.
  EXPECT_EQ(hex(framed(rec)), hex(le32(17) + le32(0x04012010) + payload));
  std::free(rec);

  // The same record, appended to the shared staging buffer.
  ASSERT_EQ(send_modify_vfs_event(&ev), 0);
  EXPECT_EQ(hex(staged()), hex(le32(17) + le32(0x04012010) + payload));
}

TEST_F(EventRecords, AuditEventPacksFieldsInNumberOrder) {
  AuditEvent rec;
  audit_event__init(&rec);
  rec.path = const_cast<char *>("/a");
  rec.uid = 1000;
  rec.time_sec = 5;
  rec.ip_address = const_cast<char *>("1.2");
  rec.size = 300;
  staging_data_t *buf = create_audit_data_buf(&rec);
  ASSERT_NE(buf, nullptr);
  // The size 300 ends the payload as 28 AC 02: its low seven bits 0x2C with the continuation bit
  // give AC, and 300 >> 7 gives 02.
  const std::string payload = "\x0A\x02\x2F\x61\x10\xE8\x07\x18\x05\x22\x03\x31\x2E\x32\x28\xAC\x02"s;
  EXPECT_EQ(hex(framed(buf)), hex(le32(17) + le32(0x04012010) + payload));
  std::free(buf);

  // Without an address the optional field is left out.
  rec.ip_address = nullptr;
  buf = create_audit_data_buf(&rec);
  ASSERT_NE(buf, nullptr);
  // The address took five bytes, a tag, a length and three characters, so 17 - 5 = 12.
  EXPECT_EQ(buf->size, 12u);
  std::free(buf);
}

TEST_F(EventRecords, RenameEventDecodesBackWithOptionalFields) {
  VFSEvent ev;
  vfsevent__init(&ev);
  ev.path = const_cast<char *>("/kalvor/Shared/Finance/old.xlsx");
  ev.rename_path = const_cast<char *>("/kalvor/Shared/Finance/Q3 \xC3\xA9t\xC3\xA9.xlsx");
  // Fills in pid, uid and time. The operation and element type are left to the caller, which sets
  // them below.
  ASSERT_EQ(pop_vfs_event(&ev, 1001), 0);
  ev.optype = VFSEVENT__OP_TYPE__OPTYPE_RENAME;
  ev.fselem_type = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE;
  staging_data_t *rec = create_staging_data_buf(&ev);
  ASSERT_NE(rec, nullptr);

  // Unpacking gets only the payload; size does not count the 8-byte head.
  VFSEvent *back = vfsevent__unpack(nullptr, rec->size, rec->buffer);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->client_pid, static_cast<int32_t>(getpid()));
  EXPECT_STREQ(back->path, ev.path);
  EXPECT_STREQ(back->rename_path, ev.rename_path);
  EXPECT_EQ(back->uid, 1001u);
  EXPECT_EQ(back->optype, VFSEVENT__OP_TYPE__OPTYPE_RENAME);
  EXPECT_EQ(back->time_sec, ev.time_sec);
  EXPECT_EQ(back->time_usec, ev.time_usec);
  EXPECT_EQ(back->fselem_type, VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE);
  // An optional string that was never set comes back as null, not as an empty string.
  EXPECT_EQ(back->kalvor_user, nullptr);
  vfsevent__free_unpacked(back, nullptr);
  // Freeing a null message must do nothing.
  vfsevent__free_unpacked(nullptr, nullptr);
  std::free(rec);
}

TEST_F(EventRecords, StampingKeepsTheLowThirtyTwoBitsOfTheSeconds) {
  struct Case {
    int64_t sec;
    long usec;
    int32_t want_sec;
  } cases[] = {
      {1700000000, 42, 1700000000},
      {0x123456789LL, 999999, 0x23456789},
      {0x180000005LL, 7, INT32_MIN + 5},  // past 2038: the low bits read as a negative int32
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sec);
    set_clock(c.sec, c.usec);
    VFSEvent ev = mkdir_event();
    // The stamp is cut to 32 bits: 0x123456789 loses its top digit and becomes 0x23456789, while
    // 0x180000005 leaves 0x80000005, which is INT32_MIN + 5.
    ASSERT_EQ(pop_vfs_event(&ev, 1000), 0);
    EXPECT_EQ(ev.time_sec, c.want_sec);
    EXPECT_EQ(ev.time_usec, c.usec);
    EXPECT_EQ(ev.client_pid, static_cast<int32_t>(getpid()));
    EXPECT_EQ(ev.uid, 1000u);

    staging_data_t *rec = create_staging_data_buf(&ev);
    ASSERT_NE(rec, nullptr);
    // The round trip shows that a negative time survives packing too.
    VFSEvent *back = vfsevent__unpack(nullptr, rec->size, rec->buffer);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->time_sec, c.want_sec);
    vfsevent__free_unpacked(back, nullptr);
    std::free(rec);

    AuditEvent audit;
    audit_event__init(&audit);
    ASSERT_EQ(pop_audit_event(&audit), 0);
    EXPECT_EQ(audit.time_sec, c.want_sec);
  }
}

TEST_F(EventRecords, RootAndTheReservedUserAreNotRecorded) {
  set_reserved_user_uid(4242);
  struct Case {
    uint32_t uid;
    bool recorded;
  } cases[] = {{0, false}, {4242, false}, {1000, true}, {4243, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    kvtest::LogCapture log;
    // The staging buffer keeps the records of earlier cases, so only its growth is compared: 25
    // bytes or nothing.
    const std::string before = staged();
    VFSEvent ev = mkdir_event();
    ev.uid = c.uid;
    staging_data_t *rec = create_staging_data_buf(&ev);
    EXPECT_EQ(rec != nullptr, c.recorded);
    std::free(rec);
    EXPECT_EQ(send_modify_vfs_event(&ev), c.recorded ? 0 : -1);
    EXPECT_EQ(staged().size() - before.size(), c.recorded ? 25u : 0u);
    EXPECT_EQ(log.contains("Ignoring reserved user events [/a] pid " + std::to_string(getpid())), !c.recorded);

    // Starts each case with num_records at 0; a record left by the case before is flushed out
    // first.
    init_audit_buffer();
    AuditEvent audit;
    audit_event__init(&audit);
    audit.path = const_cast<char *>("/a");
    EXPECT_EQ(send_audit_vfs_event(&audit, c.uid), c.recorded ? 0 : -1);
    // The uid is written into the event even when the event is then refused.
    EXPECT_EQ(audit.uid, c.uid);
    EXPECT_EQ(global_read_audit_buffer->num_records, c.recorded ? 1u : 0u);
  }
}

TEST_F(EventRecords, NullMessagesMakeNoRecord) {
  kvtest::LogCapture log;
  EXPECT_EQ(create_staging_data_buf(nullptr), nullptr);
  EXPECT_EQ(create_audit_data_buf(nullptr), nullptr);
  EXPECT_EQ(send_modify_vfs_event(nullptr), -1);
  init_audit_buffer();
  EXPECT_EQ(send_audit_vfs_event(nullptr, 1000), -1);
  EXPECT_EQ(pop_vfs_event(nullptr, 1000), -1);
  EXPECT_EQ(pop_audit_event(nullptr), -1);
  EXPECT_TRUE(log.contains("vfsevent is null"));
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(global_read_audit_buffer->num_records, 0u);
}

// The generated functions refuse a message of the other type in every build type.
TEST(EventRecordsDeathTest, GeneratedFunctionsStopOnAMessageOfAnotherType) {
  AuditEvent audit;
  audit_event__init(&audit);
  VFSEvent ev;
  vfsevent__init(&ev);
  // The cast gets the wrong type past the compiler. EXPECT_DEATH runs the call in a child process,
  // so the abort does not end the test run.
  EXPECT_DEATH(vfsevent__get_packed_size(reinterpret_cast<VFSEvent *>(&audit)),
               "message->base.descriptor == &vfsevent__descriptor");
  EXPECT_DEATH(audit_event__get_packed_size(reinterpret_cast<AuditEvent *>(&ev)),
               "message->base.descriptor == &audit_event__descriptor");
}

}  // namespace
}  // namespace kvevents
