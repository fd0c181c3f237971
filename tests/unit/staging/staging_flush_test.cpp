// Flushing: which contexts write, what the event-store file holds, and what failures do.
#include <regex>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "staging_fixture.hpp"

namespace kvstaging {
namespace {

TEST_F(StagingTest, EmptyBufferFlushLeavesNoFile) {
  for (FB_CTX_T ctx : {FB_CTX_SWPR, FB_CTX_DISCON, FB_CTX_EVT}) {
    SCOPED_TRACE(kv_fbctx2str(ctx));
    // Having nothing to write still counts as success, with the same result 1 as a real write.
    EXPECT_EQ(flush_staging_buffer(ctx), 1);
    EXPECT_TRUE(list_dir(staging_dir_).empty()) << "neither pending_ nor kvtemp files";
  }
}

TEST_F(StagingTest, FlushWritesTheRecordsUnderTheFinalName) {
  struct Case {
    FB_CTX_T ctx;
    bool writes;
  } cases[] = {{FB_CTX_EVT, false}, {FB_CTX_SWPR, true}, {FB_CTX_DISCON, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(kv_fbctx2str(c.ctx));
    // Payloads of 12, 3 and 13 bytes with 8-byte heads take 52 bytes, so next_offset is 68, far
    // below the threshold of 10400.
    for (const char *p : {"first record", "2nd", "the third one"}) ASSERT_EQ(append(p), 0);
    staging_buffer_t before = header();
    std::string records = segment().substr(16, before.next_offset - 16);

    EXPECT_EQ(flush_staging_buffer(c.ctx), 1);
    auto files = pending();
    if (!c.writes) {
      // Below the threshold an overflow flush has nothing to do; the records stay.
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(header().num_records, before.num_records);
      // Empties the buffer through a context that does write, and deletes the file, so that the
      // next case starts clean.
      EXPECT_EQ(flush_staging_buffer(FB_CTX_SWPR), 1);
      for (auto &f : pending()) unlink((staging_dir_ + "/" + f).c_str());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(list_dir(staging_dir_, "kvtemp"), std::vector<std::string>{});
    const std::string path = staging_dir_ + "/" + files[0];
    // The name carries the id of the flushing process, here the test itself, and a time with
    // exactly six decimals.
    EXPECT_TRUE(std::regex_match(files[0], std::regex("pending_" + std::to_string(getpid()) + "_[0-9]+\\.[0-9]{6}")))
        << files[0];
    // Exactly next_offset - 16 bytes, starting with the first record's size.
    std::string data = kvtest::read_file(path);
    EXPECT_EQ(data.size(), before.next_offset - 16u);
    EXPECT_EQ(data, records);
    // The low byte of the first record's size: "first record" has 12 characters.
    EXPECT_EQ(static_cast<unsigned char>(data[0]), 12);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The buffer is empty again: all zero but next_offset.
    std::string seg = segment();
    staging_buffer_t after = header();
    EXPECT_EQ(after.num_records, 0u);
    EXPECT_EQ(after.next_offset, 16u);
    // Starting at 8 skips num_records and next_offset, so last_flush_time and the whole record
    // area must be zero.
    EXPECT_EQ(seg.find_first_not_of('\0', 8), std::string::npos);
    unlink(path.c_str());
  }
}

TEST_F(StagingTest, OverflowFlushWritesOnceTheThresholdIsReached) {
  configure(2000, 80);  // threshold 1600
  // Each record takes 108 bytes, so ten take 1080, and the 16-byte header brings next_offset to
  // 1096.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(append(std::string(100, 'r')), 0);  // next_offset 1096
  EXPECT_EQ(flush_staging_buffer(FB_CTX_EVT), 1);
  EXPECT_TRUE(pending().empty());
  // Set directly in the block, so the same 1096 bytes now lie above the threshold without another
  // append.
  global_params[PARAM_FLUSH_FILL_THRESHOLD].value.intval = 50;  // threshold 1000, now reached
  EXPECT_EQ(flush_staging_buffer(FB_CTX_EVT), 1);
  ASSERT_EQ(pending().size(), 1u);
  // The file holds the ten framed records without the buffer's 16-byte header.
  EXPECT_EQ(kvtest::read_file(staging_dir_ + "/" + pending()[0]).size(), 1080u);
}

TEST_F(StagingTest, MissingStagingDirectoryPerContext) {
  ASSERT_EQ(append("kept"), 0);
  ASSERT_EQ(rmdir(staging_dir_.c_str()), 0);
  {
    // A disconnect keeps the records for a later flush and goes on.
    kvtest::LogCapture logs;
    EXPECT_EQ(flush_staging_buffer(FB_CTX_DISCON), -1);
    EXPECT_TRUE(logs.contains("FSB: missing staging directory " + staging_dir_ + "\n in ctx Disconnect"));
    EXPECT_TRUE(logs.contains("FSB - Disconnect buffer unavailability"));
    EXPECT_EQ(header().num_records, 1u);
    EXPECT_FALSE(kvtest::exists(KV_SYNC_OFF_PATH));
    // An invalid context fails the same way as a disconnect: it returns -1 and leaves
    // synchronisation on.
    EXPECT_EQ(flush_staging_buffer(FB_CTX_INVAL), -1);
    EXPECT_FALSE(kvtest::exists(KV_SYNC_OFF_PATH));
  }
  // The daemon and an overflowing producer turn synchronisation off and end.
  for (FB_CTX_T ctx : {FB_CTX_SWPR, FB_CTX_EVT}) {
    SCOPED_TRACE(kv_fbctx2str(ctx));
    // Removes the file left by the previous context, so that each one has to prove that it writes
    // its own.
    unlink(KV_SYNC_OFF_PATH);
    global_params[PARAM_FLUSH_FILL_THRESHOLD].value.intval = 0;  // so that EVT would write
    // These contexts end the calling process, so the flush runs in a child. The segment is shared,
    // which lets the parent check afterwards that the record is still there.
    EXPECT_NE(in_child([ctx] { flush_staging_buffer(ctx); }), 0);
    EXPECT_EQ(kvtest::read_file(KV_SYNC_OFF_PATH), "Failed to write event.");
    EXPECT_EQ(header().num_records, 1u);
  }
}

TEST_F(StagingTest, CorruptBufferEndsEvenADisconnect) {
  ASSERT_EQ(append("x"), 0);
  staging_buffer_t *b = get_eventstore_staging_buffer();
  ASSERT_NE(b, nullptr);
  // One byte past the end of the 20800-byte segment, an offset that no append can produce.
  b->next_offset = k_size + 1;
  put_eventstore_staging_buffer(b);
  EXPECT_NE(in_child([] { flush_staging_buffer(FB_CTX_DISCON); }), 0);
  EXPECT_TRUE(kvtest::exists(KV_SYNC_OFF_PATH));
  // The lock was given back on the way out.
  EXPECT_EQ(semctl(semget(ftok("/dev/null", 2345), 1, 0), 0, GETVAL), 1);
  EXPECT_TRUE(pending().empty());
}

TEST_F(StagingTest, RemovedSemaphore) {
  ASSERT_EQ(append("x"), 0);
  ASSERT_EQ(destroy_eventstore_staging_buffer_semaphore(), 1);
  {
    kvtest::LogCapture logs;
    EXPECT_EQ(flush_staging_buffer(FB_CTX_DISCON), -1);
    // Error 2 is ENOENT: the key no longer leads to a semaphore.
    EXPECT_TRUE(logs.contains("FSB: Failed to get the eventstore semaphore with err 2. in ctx Disconnect"));
    EXPECT_FALSE(kvtest::exists(KV_SYNC_OFF_PATH));
    EXPECT_TRUE(list_dir(staging_dir_).empty());
  }
  // The same failure that a disconnect survives ends the process in the sweeper context.
  EXPECT_NE(in_child([] { flush_staging_buffer(FB_CTX_SWPR); }), 0);
  EXPECT_TRUE(kvtest::exists(KV_SYNC_OFF_PATH));
  ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
}

TEST_F(StagingTest, StopRuleAndContextNames) {
  for (int e = FB_OK; e <= FB_ERR_RENAME_FAILED; ++e) {
    SCOPED_TRACE(e);
    const auto err = static_cast<FB_ERR_T>(e);
    EXPECT_EQ(fb_err_disp(FB_CTX_SWPR, err), e != 0);
    EXPECT_EQ(fb_err_disp(FB_CTX_EVT, err), e != 0);
    // A disconnect carries on after codes 1 to 6 and stops from 7 upwards, while the sweeper and
    // event contexts stop on every code but FB_OK. Inserting a new error code in the enum shifts
    // this boundary.
    EXPECT_EQ(fb_err_disp(FB_CTX_DISCON, err), e >= 7);
    EXPECT_EQ(fb_err_disp(FB_CTX_INVAL, err), 0);
  }
  EXPECT_STREQ(kv_fbctx2str(FB_CTX_INVAL), "Invalid ctx");
  EXPECT_STREQ(kv_fbctx2str(FB_CTX_SWPR), "Sweeper");
  EXPECT_STREQ(kv_fbctx2str(FB_CTX_DISCON), "Disconnect");
  EXPECT_STREQ(kv_fbctx2str(FB_CTX_EVT), "Event");
  // A number outside the named contexts must still give a printable text, because the result goes
  // into log messages.
  EXPECT_STREQ(kv_fbctx2str(static_cast<FB_CTX_T>(9)), "Invalid ctx");
}

}  // namespace
}  // namespace kvstaging
