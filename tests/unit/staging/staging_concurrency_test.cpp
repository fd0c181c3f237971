// Many producer processes against the running daemon: no record lost, duplicated or reordered,
// and a producer killed while holding the lock does not stop the others.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>

#include "kalvor_params.h"
#include "kalvor_staging.h"
#include "sweeper_harness.hpp"

namespace kvsweeper {
namespace {

// Identifies one record by the second and third 32-bit words of its payload, as read_pending
// copies them.
struct FileRecord {
  uint32_t producer, seq;
};

// Records of every pending_ file, files in name order (the order of their flushes).
std::vector<std::vector<FileRecord>> read_pending(int *bad) {
  std::vector<std::string> names;
  if (DIR *d = opendir(k_staging)) {
    while (dirent *e = readdir(d))
      if (std::strncmp(e->d_name, "pending_", 8) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Searching from index 8 skips "pending_" and finds the underscore after the process id, so
  // pending_412_1700.250000 gives 1700.25. Sorting the plain names would compare process ids
  // before times.
  auto stamp = [](const std::string &n) {
    auto us = n.find('_', 8);
    return std::stod(n.substr(us + 1));
  };
  std::sort(names.begin(), names.end(), [&](const auto &a, const auto &b) { return stamp(a) < stamp(b); });
  std::vector<std::vector<FileRecord>> out;
  for (const auto &n : names) {
    std::string data = kvtest::read_file(std::string(k_staging) + "/" + n);
    std::vector<FileRecord> recs;
    size_t off = 0;
    while (off + 8 <= data.size()) {
      uint32_t head[2], body[4] = {};
      std::memcpy(head, data.data() + off, 8);
      // The payload must hold at least the 16 bytes copied into body. After a bad head the start
      // of the next record is unknown, so the rest of the file is given up.
      if (head[1] != KV_STAGING_SIG || off + 8 + head[0] > data.size() || head[0] < 16) {
        ++*bad;
        break;
      }
      std::memcpy(body, data.data() + off + 8, 16);
      recs.push_back({body[1], body[2]});
      off += 8 + head[0];
    }
    // A record that broke the loop is counted here a second time, so bad is only meaningful as
    // zero or not zero.
    if (off != data.size()) ++*bad;
    out.push_back(recs);
  }
  return out;
}

TEST_F(SweeperTest, EveryRecordOnceInProducerOrder) {
  constexpr int producers = 8, per_producer = 4000;
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  // Paced so that the run spans several timed flushes.
  std::string out;
  ASSERT_EQ(kvtest::run({producer_bin(), "-p", std::to_string(producers), "-n", std::to_string(per_producer), "-s",
                         "40", "-d", "400"},
                        &out),
            0)
      << out;
  // The records still in the buffer reach a file only with the flush at stop, so the files are
  // read after it.
  ASSERT_EQ(stop(), 0);

  int bad = 0;
  auto files = read_pending(&bad);
  EXPECT_EQ(bad, 0);
  EXPECT_GE(files.size(), 2u) << "the timer flushed while the producers ran";
  std::map<uint32_t, uint32_t> next;  // producer -> next expected sequence number
  size_t total = 0;
  for (const auto &f : files)
    for (const auto &r : f) {
      // A producer not seen before starts at 0 in the map. A lost record shows up as a number that
      // is too high, a repeated one as a number that is too low.
      ASSERT_EQ(r.seq, next[r.producer]) << "producer " << r.producer;
      next[r.producer]++;
      ++total;
    }
  EXPECT_EQ(total, static_cast<size_t>(producers * per_producer));
  ASSERT_EQ(next.size(), static_cast<size_t>(producers));
  for (const auto &[id, n] : next) EXPECT_EQ(n, static_cast<uint32_t>(per_producer)) << id;
}

TEST_F(SweeperTest, ProducerKilledWhileHoldingTheLock) {
  auto conf = base_conf();
  // No timed flush may split the records, because the test expects the flush at stop to write one
  // single file.
  conf["SWEEPER:flush period"] = "0";
  write_conf(conf);
  ASSERT_EQ(start(), 0);
  ASSERT_EQ(read_kalvor_config(), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int err = 0;
    if (wait_eventstore_semaphore(&err) != 0) _exit(2);
    if (write(ready[1], "h", 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the holder reports that it has the lock; otherwise the producer could get in
  // first and finish.
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  pid_t producer = fork();
  if (producer == 0) {
    execl(producer_bin().c_str(), "stagingproducer", "-n", "50", "-p", "2", static_cast<char *>(nullptr));
    _exit(127);
  }
  usleep(300 * 1000);
  int st = 0;
  EXPECT_EQ(waitpid(producer, &st, WNOHANG), 0) << "producers wait while the lock is held";

  // SIGKILL leaves the holder no chance to release the lock itself, so the producer can finish
  // only if the lock comes back without its help.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(kvtest::wait_until([&] { return waitpid(producer, &st, WNOHANG) == producer; }));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_EQ(stop(), 0);  // the last flush also takes the lock
  int bad = 0;
  auto files = read_pending(&bad);
  ASSERT_EQ(files.size(), 1u);
  // Two producers with 50 records each.
  EXPECT_EQ(files[0].size(), 100u);
}

}  // namespace
}  // namespace kvsweeper
