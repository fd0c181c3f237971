// Appending records: the segment's bytes, the write threshold and the refusals.
#include <csignal>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "staging_fixture.hpp"

namespace kvstaging {
namespace {

uint32_t u32_at(const std::string &s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

TEST_F(StagingTest, FreshBufferAndFirstRecordAreByteExact) {
  staging_buffer_t h = header();
  EXPECT_EQ(h.num_records, 0u);
  EXPECT_EQ(h.next_offset, 16u);
  EXPECT_EQ(h.last_flush_time, 0u);

  const std::string payload = "seventeen bytes!!";
  ASSERT_EQ(payload.size(), 17u);
  ASSERT_EQ(append(payload), 0);
  std::string seg = segment();
  EXPECT_EQ(u32_at(seg, 0), 1u);
  EXPECT_EQ(u32_at(seg, 4), 41u);
  const unsigned char head[] = {17, 0, 0, 0, 0x10, 0x20, 0x01, 0x04};
  EXPECT_EQ(std::memcmp(seg.data() + 16, head, 8), 0);
  EXPECT_EQ(seg.substr(24, 17), payload);
  EXPECT_EQ(seg.find_first_not_of('\0', 41), std::string::npos) << "nothing past next_offset";

  // The objects other programs open by key.
  int shm = shmget(ftok("/dev/null", 1234), 0, 0);
  ASSERT_GE(shm, 0);
  struct shmid_ds ds{};
  ASSERT_EQ(shmctl(shm, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(k_size));
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600) << "root's alone";
  EXPECT_EQ(ds.shm_nattch, 1u) << "the appending process keeps one attachment, no more";
  int sem = semget(ftok("/dev/null", 2345), 1, 0);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
}

// A producer keeps the segment attached between appends; when the daemon removes it and creates
// a new one (a restart), the next append must land in the new segment and let the old one go.
TEST_F(StagingTest, KeptAttachmentFollowsARecreatedSegment) {
  ASSERT_EQ(append("old"), 0);
  const key_t key = ftok("/dev/null", 1234);
  const int old_id = shmget(key, 0, 0);
  ASSERT_GE(old_id, 0);
  // What another process's restart does, behind this process's caches.
  ASSERT_EQ(shmctl(old_id, IPC_RMID, nullptr), 0);
  const int new_id = shmget(key, k_size, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(new_id, 0);
  ASSERT_NE(new_id, old_id);
  auto *fresh = static_cast<staging_buffer_t *>(shmat(new_id, nullptr, 0));
  ASSERT_NE(fresh, reinterpret_cast<void *>(-1));
  fresh->next_offset = KV_STAGING_HDR_SIZE;
  shmdt(fresh);

  ASSERT_EQ(append("new"), 0);
  std::string seg = segment();
  EXPECT_EQ(u32_at(seg, 0), 1u) << "only the new record is in the new segment";
  EXPECT_EQ(seg.substr(24, 3), "new");
  struct shmid_ds ds{};
  EXPECT_EQ(shmctl(old_id, IPC_STAT, &ds), -1) << "the removed segment was let go, so the kernel freed it";
}

TEST_F(StagingTest, RecordsPackBackToBack) {
  ASSERT_EQ(append("a"), 0);
  ASSERT_EQ(append("bcd"), 0);
  std::string seg = segment();
  EXPECT_EQ(u32_at(seg, 0), 2u);
  EXPECT_EQ(u32_at(seg, 4), 16u + 9 + 11);
  EXPECT_EQ(u32_at(seg, 25), 3u);
  EXPECT_EQ(u32_at(seg, 29), KV_STAGING_SIG);
  EXPECT_EQ(seg.substr(33, 3), "bcd");
}

TEST_F(StagingTest, AllocFillsTheHead) {
  EXPECT_EQ(alloc_staging_data(0), nullptr);
  EXPECT_EQ(alloc_staging_data(-5), nullptr);
  staging_data_t *rec = alloc_staging_data(17);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 25u);
  EXPECT_EQ(rec->sig, KV_STAGING_SIG);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(rec->buffer[i], 0) << i;
  std::free(rec);
}

TEST_F(StagingTest, WriteThreshold) {
  struct Case {
    int size, pct, want;
  } cases[] = {
      {20800, 50, 10400},  {20800, 99, 20592},  {20800, 100, 16640}, {20800, 250, 16640},
      {20800, 0, 0},       {20800, -10, -2080}, {1 << 30, 90, 966367641},  // no 32-bit overflow in between
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.pct << "%");
    global_params[PARAM_STAGING_BUFFER_SIZE].value.intval = c.size;
    global_params[PARAM_FLUSH_FILL_THRESHOLD].value.intval = c.pct;
    EXPECT_EQ(get_write_thrsh(), c.want);
  }
}

TEST_F(StagingTest, BadRecordsAreRefused) {
  kvtest::LogCapture logs;
  EXPECT_EQ(write_to_staging_buffer(nullptr), -1);
  EXPECT_TRUE(logs.contains("null staging data"));
  staging_data_t rec{};
  rec.sig = KV_STAGING_SIG;
  EXPECT_EQ(write_to_staging_buffer(&rec), -1);
  EXPECT_TRUE(logs.contains("invalid data size"));
  EXPECT_EQ(header().num_records, 0u);
}

TEST_F(StagingTest, RecordThatCanNeverFitIsRefusedAtOnce) {
  configure(200, 50);  // threshold 100: an empty buffer takes framed lengths up to 83
  kvtest::LogCapture logs;
  EXPECT_EQ(append(std::string(76, 'x')), -1);  // 16 + 84 reaches the threshold
  EXPECT_TRUE(logs.contains("framed length 84 can never fit under the write threshold 100"));
  EXPECT_EQ(header().next_offset, 16u);
  EXPECT_EQ(append(std::string(75, 'x')), 0);  // 16 + 83 = 99
  EXPECT_EQ(header().next_offset, 99u);

  configure(200, 0);  // a zero threshold takes nothing
  EXPECT_EQ(append("x"), -1);
}

TEST_F(StagingTest, RecordEndingExactlyAtTheThresholdWaits) {
  configure(200, 50);
  ASSERT_EQ(append(std::string(32, 'a')), 0);  // next_offset 56
  // 56 + 44 == 100: not strictly below, so the producer waits for a flush instead of writing.
  pid_t child = fork();
  if (child == 0) _exit(append(std::string(36, 'b')) == 0 ? 0 : 1);
  usleep(400 * 1000);
  int st = 0;
  EXPECT_EQ(waitpid(child, &st, WNOHANG), 0) << "producer should still be waiting";
  EXPECT_EQ(header().next_offset, 56u);
  kill(child, SIGKILL);
  waitpid(child, &st, 0);
  // One byte less fits.
  EXPECT_EQ(append(std::string(35, 'b')), 0);
  EXPECT_EQ(header().next_offset, 99u);
}

TEST_F(StagingTest, ProducerWithoutSemaphoreTurnsSyncOffAndEnds) {
  ASSERT_EQ(destroy_eventstore_staging_buffer_semaphore(), 1);
  int status = in_child([] { append("event"); });
  EXPECT_NE(status, 0);
  EXPECT_EQ(kvtest::read_file(KV_SYNC_OFF_PATH), "Failed to write event.");
  ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
}

TEST_F(StagingTest, CorruptOffsetTurnsSyncOffAndEnds) {
  staging_buffer_t *b = get_eventstore_staging_buffer();
  ASSERT_NE(b, nullptr);
  b->next_offset = 8;  // below the header
  put_eventstore_staging_buffer(b);
  EXPECT_NE(in_child([] { append("event"); }), 0);
  EXPECT_TRUE(kvtest::exists(KV_SYNC_OFF_PATH));
}

TEST_F(StagingTest, ObjectsAreCreatedExclusively) {
  kvtest::LogCapture logs;
  EXPECT_EQ(create_staging_buffer(), -1);
  EXPECT_TRUE(logs.contains("cannot create shared memory for staging buffer, errno = 17"));
  EXPECT_EQ(create_eventstore_staging_semaphore(), -1);
}

TEST_F(StagingTest, SmallSegmentIsRemovedWhateverItsSize) {
  ASSERT_EQ(destroy_eventstore_staging_buffer_semaphore(), 1);
  ASSERT_EQ(remove_staging_buffers(), 0);
  configure(4096, 80);
  ASSERT_EQ(create_staging_buffer(), 0);
  // The remover no longer knows the configured size (the daemon detached its block first).
  detach_config_buffer();
  EXPECT_EQ(remove_staging_buffers(), 0);
  EXPECT_EQ(shmget(ftok("/dev/null", 1234), 0, 0), -1);
  // Readers attach the block read-only now; this test plays the daemon and writes it again.
  global_params = static_cast<global_param_t *>(shmat(shmget(ftok("/dev/null", 3456), 0, 0), nullptr, 0));
  ASSERT_NE(global_params, reinterpret_cast<global_param_t *>(-1));
  configure(k_size, 50);
  ASSERT_EQ(create_staging_buffer(), 0);
  ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
}

TEST_F(StagingTest, RecreatedObjectsAreFoundAgain) {
  // A producer that used the old objects finds the new ones after a daemon restart.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    if (append("before") != 0) _exit(2);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    _exit(append("after") == 0 ? 0 : 4);
  }
  close(go[0]);
  ASSERT_TRUE(kvtest::wait_until([&] { return header().num_records == 1; }));
  ASSERT_EQ(destroy_eventstore_staging_buffer_semaphore(), 1);
  ASSERT_EQ(remove_staging_buffers(), 0);
  ASSERT_EQ(create_staging_buffer(), 0);
  ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(header().num_records, 1u);
  EXPECT_EQ(segment().substr(24, 5), "after");
}

}  // namespace
}  // namespace kvstaging
