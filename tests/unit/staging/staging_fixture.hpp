// A parameter block and a fresh staging buffer with its semaphore, private to the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kalvor_log.h"
#include "kalvor_params.h"
#include "kalvor_staging.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"

namespace kvstaging {

// Gives names in readdir order, unsorted. A directory that cannot be opened also gives an empty
// list, so an empty result does not prove that the directory exists.
inline std::vector<std::string> list_dir(const std::string &dir, const std::string &prefix = "") {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Runs fn in a child and gives its exit status (128 + signal when killed).
template <typename Fn>
int in_child(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // Reached when fn returns normally, giving status 0. _exit keeps the child from running the
    // exit handlers it inherited from the test process.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Appends a record whose payload is `payload`.
inline int append(const std::string &payload) {
  staging_data_t *rec = alloc_staging_data(static_cast<int>(payload.size()));
  if (!rec) return -2;
  std::memcpy(rec->buffer, payload.data(), payload.size());
  // alloc_staging_data counts the 8-byte head in size (25 for a payload of 17), while the writer
  // expects the payload length alone, so size is set again before the write.
  rec->size = static_cast<uint32_t>(payload.size());
  int rc = write_to_staging_buffer(rec);
  std::free(rec);
  return rc;
}

class StagingTest : public ::testing::Test {
 protected:
  static constexpr int k_size = 20800;

  // The parameter block must exist and be filled before create_staging_buffer, which takes the
  // segment size from it. The sync-off file is deleted last, so finding one later means that the
  // test caused it.
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    kv_log_set_ungated(1);
    staging_dir_ = tmp_ / "staging";
    ASSERT_EQ(mkdir(staging_dir_.c_str(), 0770), 0);
    ASSERT_EQ(create_config_buffer(), 0);
    configure(k_size, 50);
    ASSERT_EQ(create_staging_buffer(), 0);
    ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
    mkdir("/kalvor/.conf", 0755);
    unlink(KV_SYNC_OFF_PATH);
  }
  void TearDown() override {
    destroy_eventstore_staging_buffer_semaphore();
    remove_staging_buffers();
    detach_config_buffer();
    remove_config_buffer();
    kv_log_set_ungated(0);
  }

  // Changes the parameters only; a segment that already exists keeps its size. Since segment()
  // copies as many bytes as the parameter says, a test may go below the created size but must
  // create a new segment before going above it.
  void configure(int size, int pct) {
    std::string ini = "[SWEEPER]\nstaging buffer size = " + std::to_string(size) +
                      "\nflush fill threshold pct = " + std::to_string(pct) + "\nstaging dir = " + staging_dir_ + "\n";
    kvtest::write_file(tmp_ / "sweeper.conf", ini);
    ASSERT_EQ(read_config_file_from((tmp_ / "sweeper.conf").c_str()), 0);
  }

  // The segment as bytes, read outside the lock (tests are the only users).
  std::string segment() {
    staging_buffer_t *b = get_eventstore_staging_buffer();
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    std::string s(reinterpret_cast<const char *>(b), static_cast<size_t>(kv_param_int(PARAM_STAGING_BUFFER_SIZE)));
    put_eventstore_staging_buffer(b);
    return s;
  }
  // Returns a copy taken at the time of the call, so a test can hold it as the state before a
  // flush and compare later.
  staging_buffer_t header() {
    staging_buffer_t h{};
    std::memcpy(&h, segment().data(), sizeof h);
    return h;
  }
  std::vector<std::string> pending() { return list_dir(staging_dir_, "pending_"); }

  kvtest::TempDir tmp_;
  std::string staging_dir_;
};

}  // namespace kvstaging
