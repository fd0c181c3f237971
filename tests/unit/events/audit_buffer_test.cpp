// The per-process audit buffer: when it flushes, what its dump files hold, and what it keeps or
// drops when a flush cannot be done.
#include <fcntl.h>

#include "events_fixture.hpp"

namespace kvevents {
namespace {

constexpr int64_t k_t0 = 1700000000;

// Adds helpers that build records, predict dump names and read dumps back. Records go in through
// write_to_audit_buffer, and the tests then compare the buffer and the auditing folder.
class AuditBuffer : public EventsTest {
 protected:
  // Appends a raw record of `payload` bytes; gives write_to_audit_buffer's result.
  int append(int payload, char fill = 'x') {
    staging_data_t *rec = raw_record(payload, fill);
    if (!rec) return -2;
    int rc = write_to_audit_buffer(rec);
    // The caller still owns the record after the write, whatever the result, so it is freed here
    // on success and on failure.
    std::free(rec);
    return rc;
  }
  // Builds the name a flush should use: process id, seconds, then microseconds padded to six
  // digits. With usec 250 the name ends in ".000250".
  std::string dump_name(int64_t sec, long usec) {
    char name[64];
    snprintf(name, sizeof name, "pending_%d_%d.%06ld", static_cast<int>(getpid()), static_cast<int>(sec), usec);
    return name;
  }
  // Expects exactly one file in the auditing folder. A wrong count marks the test as failed but
  // does not stop it, so an empty folder gives an empty string instead of indexing files[0].
  std::string only_dump() {
    auto files = audit_files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : kvtest::read_file(audit_dir_ + "/" + files[0]);
  }
  uint32_t next_offset() { return global_read_audit_buffer ? global_read_audit_buffer->next_offset : 0; }
};

TEST_F(AuditBuffer, InitialisedBufferIsEmptyAndStamped) {
  set_clock(k_t0, 5);
  staging_data_t *rec = raw_record(4);
  EXPECT_EQ(write_to_audit_buffer(rec), -1) << "no buffer before init";
  std::free(rec);
  init_audit_buffer();
  ASSERT_NE(global_read_audit_buffer, nullptr);
  EXPECT_EQ(global_read_audit_buffer->num_records, 0u);
  // Offsets count from the start of the buffer, header included, so an empty buffer starts at 16
  // and not at 0.
  EXPECT_EQ(global_read_audit_buffer->next_offset, 16u);
  EXPECT_EQ(global_read_audit_buffer->last_flush_time, static_cast<uint64_t>(k_t0));
}

// The write threshold: 100 % and above means half the buffer, otherwise the percentage.
TEST_F(AuditBuffer, FlushesBeforeAppendingOnceTheThresholdIsReached) {
  struct Case {
    int pct;
    uint32_t thrsh;
  } cases[] = {{100, 2048}, {150, 2048}, {25, 1024}};
  for (const Case &c : cases) {
    // Tests one byte below the threshold and exactly on it: 2047 must only append, 2048 must flush
    // first.
    for (uint32_t fill_to : {c.thrsh - 1, c.thrsh}) {
      SCOPED_TRACE(testing::Message() << "pct " << c.pct << " filled to " << fill_to);
      configure(Config{4096, c.pct, 3600});
      set_clock(k_t0);
      init_audit_buffer();
      // One record that brings next_offset to fill_to, then a small one.
      ASSERT_EQ(append(static_cast<int>(fill_to - 16 - 8), 'a'), 0);
      // The payload was fill_to less the 16-byte buffer header and the 8-byte record head. For
      // 2048 that is 2024 bytes, and 16 + 8 + 2024 gives 2048 again.
      ASSERT_EQ(next_offset(), fill_to);
      ASSERT_EQ(append(10, 'b'), 0);
      if (fill_to < c.thrsh) {
        EXPECT_TRUE(audit_files().empty());
        // The small record takes 18 bytes, an 8-byte head plus 10 of payload.
        EXPECT_EQ(next_offset(), fill_to + 18);
        EXPECT_EQ(global_read_audit_buffer->num_records, 2u);
      } else {
        // A dump holds only records, without the buffer header: 2048 - 16 = 2032 bytes. The record
        // that triggered the flush is not in it; it opens the new buffer.
        EXPECT_EQ(only_dump().size(), fill_to - 16);
        EXPECT_EQ(next_offset(), 16u + 18u);
        EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
      }
      // The next round must start with an empty folder and no buffer. Otherwise only_dump would
      // count old files, and init_audit_buffer would flush the records left from this round.
      for (const auto &f : audit_files()) unlink((audit_dir_ + "/" + f).c_str());
      drop_buffer();
    }
  }
}

TEST_F(AuditBuffer, RecordAfterTheIntervalFlushesTheWaitingOnesFirst) {
  configure(Config{4096, 50, 60});
  set_clock(k_t0);
  init_audit_buffer();
  ASSERT_EQ(append(5, 'a'), 0);
  set_clock(k_t0 + 60);  // not later than last flush + interval yet
  ASSERT_EQ(append(5, 'b'), 0);
  EXPECT_TRUE(audit_files().empty());
  // Taken before the flush, since the buffer starts over afterwards. It holds the two records, 2 *
  // (8 + 5) = 26 bytes.
  const std::string waiting = audit_pending();

  set_clock(k_t0 + 61, 250);
  ASSERT_EQ(append(5, 'c'), 0);
  ASSERT_EQ(audit_files(), std::vector<std::string>{dump_name(k_t0 + 61, 250)});
  EXPECT_EQ(only_dump(), waiting);
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
  EXPECT_EQ(global_read_audit_buffer->last_flush_time, static_cast<uint64_t>(k_t0 + 61));
  // Skips the 8-byte record head to compare the payload alone.
  EXPECT_EQ(audit_pending().substr(8), "ccccc");
}

TEST_F(AuditBuffer, EmptyFlushWritesNothing) {
  EXPECT_EQ(flush_audit_buffer(), -1) << "no buffer yet";
  init_audit_buffer();
  // An empty buffer gives 1, distinct from 0 for a dump written and -1 for a flush that could not
  // be done.
  EXPECT_EQ(flush_audit_buffer(), 1);
  EXPECT_TRUE(audit_files().empty());
}

TEST_F(AuditBuffer, FlushWritesTheRecordsAsTheyStandAndStartsANewBuffer) {
  set_clock(k_t0, 42);
  init_audit_buffer();
  AuditEvent rec;
  audit_event__init(&rec);
  rec.path = const_cast<char *>("/kalvor/Shared/a.txt");
  rec.ip_address = const_cast<char *>("10.0.0.7");
  rec.size = 1234;
  ASSERT_EQ(pop_audit_event(&rec), 0);
  ASSERT_EQ(send_audit_vfs_event(&rec, 1000), 0);
  ASSERT_EQ(append(3, 'z'), 0);
  const std::string records = audit_pending();

  // Moving the clock after init shows that both the dump name and last_flush_time come from the
  // moment of the flush.
  set_clock(k_t0 + 1, 7);
  ASSERT_EQ(flush_audit_buffer(), 0);
  ASSERT_EQ(audit_files(), std::vector<std::string>{dump_name(k_t0 + 1, 7)});
  EXPECT_EQ(only_dump(), records);
  EXPECT_EQ(global_read_audit_buffer->num_records, 0u);
  EXPECT_EQ(global_read_audit_buffer->next_offset, 16u);
  EXPECT_EQ(global_read_audit_buffer->last_flush_time, static_cast<uint64_t>(k_t0 + 1));
}

TEST_F(AuditBuffer, ExistingDumpNameKeepsTheRecordsAndLeavesNoTemporaryFile) {
  set_clock(k_t0, 99);
  init_audit_buffer();
  ASSERT_EQ(append(20, 'r'), 0);
  const std::string records = audit_pending();
  const std::string taken = audit_dir_ + "/" + dump_name(k_t0, 99);
  // The clock stands still, so the flush will build this very name and find it taken.
  kvtest::write_file(taken, "someone else's");

  kvtest::LogCapture log;
  EXPECT_EQ(flush_audit_buffer(), -1);
  EXPECT_TRUE(log.contains("dump file " + taken + " already exists."));
  // Comparing the whole listing also proves that no temporary file is left beside the existing
  // one.
  EXPECT_EQ(audit_files(), std::vector<std::string>{dump_name(k_t0, 99)});
  EXPECT_EQ(kvtest::read_file(taken), "someone else's");
  EXPECT_EQ(audit_pending(), records);
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);

  // The kept records go out with the next flush.
  set_clock(k_t0, 100);
  // One microsecond more is enough for a free name.
  ASSERT_EQ(flush_audit_buffer(), 0);
  EXPECT_EQ(kvtest::read_file(audit_dir_ + "/" + dump_name(k_t0, 100)), records);
}

TEST_F(AuditBuffer, MissingAuditingFolderKeepsTheRecords) {
  init_audit_buffer();
  ASSERT_EQ(append(20), 0);
  // rmdir succeeds only on an empty folder, so this also shows that the append did not write a
  // dump.
  ASSERT_EQ(rmdir(audit_dir_.c_str()), 0);
  kvtest::LogCapture log;
  EXPECT_EQ(flush_audit_buffer(), -1);
  EXPECT_TRUE(log.contains("missing auditing directory " + audit_dir_));
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
}

// A short write (full file system) removes the temporary file and keeps the records.
TEST_F(AuditBuffer, ShortWriteKeepsTheRecordsAndRemovesTheTemporaryFile) {
  ASSERT_EQ(kvtest::run({"mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", audit_dir_}), 0);
  // The destructor unmounts even when an ASSERT leaves the test early, and it runs before the
  // fixture's temporary folder is destroyed.
  struct Unmount {
    std::string dir;
    ~Unmount() { kvtest::run({"umount", dir}); }
  } unmount{audit_dir_};
  // Uses up the 4 KiB of the mount, so that no space is left for the records of the dump.
  kvtest::write_file(audit_dir_ + "/filler", std::string(4096, 'f'));
  // The record needs 10008 bytes, more than the default 4096-byte buffer. With 65536 bytes and 50
  // % the threshold is 32768, so the append itself does not flush.
  configure(Config{65536, 50, 3600});
  init_audit_buffer();
  ASSERT_EQ(append(10000), 0);
  EXPECT_EQ(flush_audit_buffer(), -1);
  EXPECT_EQ(audit_files(), std::vector<std::string>{"filler"});
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
}

TEST_F(AuditBuffer, RecordWithoutRoomFlushesFirstAndIsDroppedWhenStillTooBig) {
  configure(Config{4096, 100, 3600});  // threshold 2048
  init_audit_buffer();
  ASSERT_EQ(append(1900 - 16 - 8, 'a'), 0);  // next_offset 1900: under the threshold
  const std::string first = audit_pending();

  // 1900 + 2508 would run past the 4096 bytes: the waiting record goes out first.
  ASSERT_EQ(append(2500, 'b'), 0);
  EXPECT_EQ(only_dump(), first);
  // The second record now stands alone after the header, at 16 to 2524. That is above the
  // threshold of 2048, which does not matter until the next append.
  EXPECT_EQ(next_offset(), 16u + 2508u);

  // Larger than an empty buffer can hold: flushed what was there, then dropped.
  for (const auto &f : audit_files()) unlink((audit_dir_ + "/" + f).c_str());
  kvtest::LogCapture log;
  // With header and head this record needs 16 + 8 + 4096 = 4120 bytes, more than the whole buffer,
  // so flushing cannot make room for it.
  EXPECT_EQ(append(4096), -1);
  EXPECT_TRUE(log.contains("does not fit"));
  EXPECT_EQ(only_dump().size(), 2508u);
  EXPECT_EQ(next_offset(), 16u);
  EXPECT_EQ(global_read_audit_buffer->num_records, 0u);
}

TEST_F(AuditBuffer, RecordWithoutRoomIsDroppedWhenTheFlushFails) {
  configure(Config{4096, 100, 3600});
  init_audit_buffer();
  ASSERT_EQ(append(1900 - 16 - 8, 'a'), 0);
  const std::string first = audit_pending();
  ASSERT_EQ(rmdir(audit_dir_.c_str()), 0);
  // 1900 + 2508 = 4408 runs past 4096, and the missing folder makes the flush fail. The new record
  // is given up so that the waiting one stays whole.
  EXPECT_EQ(append(2500, 'b'), -1);
  EXPECT_EQ(audit_pending(), first) << "nothing written past the end, nothing lost";
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
}

TEST_F(AuditBuffer, InitFlushesWhatTheBufferHolds) {
  set_clock(k_t0, 1);
  init_audit_buffer();
  ASSERT_EQ(append(8, 'q'), 0);
  const std::string records = audit_pending();
  // A later time tells the second init's stamp from the first one's.
  set_clock(k_t0 + 5, 2);
  init_audit_buffer();
  EXPECT_EQ(only_dump(), records);
  EXPECT_EQ(next_offset(), 16u);
  EXPECT_EQ(global_read_audit_buffer->num_records, 0u);
  EXPECT_EQ(global_read_audit_buffer->last_flush_time, static_cast<uint64_t>(k_t0 + 5));
}

TEST_F(AuditBuffer, InvalidRecordsAreRefused) {
  init_audit_buffer();
  kvtest::LogCapture log;
  EXPECT_EQ(write_to_audit_buffer(nullptr), -1);
  // A zeroed record has size 0, which is refused for its size, while the null pointer above has
  // its own message.
  staging_data_t empty{};
  EXPECT_EQ(write_to_audit_buffer(&empty), -1);
  EXPECT_TRUE(log.contains("null staging data"));
  EXPECT_TRUE(log.contains("invalid data size"));
  // A wrong signature is reported but the record is kept.
  staging_data_t *rec = raw_record(4);
  rec->sig = 0x1234;
  EXPECT_EQ(write_to_audit_buffer(rec), 0);
  std::free(rec);
  EXPECT_TRUE(log.contains("Writing to audit buffer without a proper signature"));
  EXPECT_EQ(global_read_audit_buffer->num_records, 1u);
}

}  // namespace
}  // namespace kvevents
