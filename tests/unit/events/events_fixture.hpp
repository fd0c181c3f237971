// A parameter block, a staging buffer with its semaphore and an auditing folder, private to the
// sandbox, plus helpers to build records and read folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_clock.hpp"
#include "kalvor_events.h"
#include "kalvor_log.h"
#include "kalvor_params.h"
#include "kalvor_staging.h"
#include "kalvor_vfs.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"

namespace kvevents {

inline std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

inline std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// The framed record (head + payload) as bytes.
inline std::string framed(const staging_data_t *rec) { return bytes(rec, rec->size + KV_STAGING_REC_HDR_SIZE); }

// A heap record with `payload_len` payload bytes of `fill`; caller frees.
inline staging_data_t *raw_record(int payload_len, char fill = 'x') {
  staging_data_t *rec = alloc_staging_data(payload_len);
  if (!rec) return nullptr;
  std::memset(rec->buffer, fill, static_cast<size_t>(payload_len));
  rec->size = static_cast<uint32_t>(payload_len);
  return rec;
}

struct Config {
  int audit_size = 4096;
  int pct = 50;
  int interval = 3600;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    staging_dir_ = tmp_ / "staging";
    audit_dir_ = tmp_ / "audit";
    ASSERT_EQ(mkdir(staging_dir_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir(audit_dir_.c_str(), 0770), 0);
    ASSERT_EQ(create_config_buffer(), 0);
    configure(Config{});
    ASSERT_EQ(create_staging_buffer(), 0);
    ASSERT_EQ(create_eventstore_staging_semaphore(), 1);
    set_reserved_user_uid(0);
  }
  void TearDown() override {
    drop_buffer();
    reset_clock();
    set_reserved_user_uid(0);
    destroy_eventstore_staging_buffer_semaphore();
    remove_staging_buffers();
    detach_config_buffer();
    remove_config_buffer();
  }

  void configure(const Config &c) {
    std::string ini = "[SWEEPER]\nstaging buffer size = 20800\nflush fill threshold pct = " + std::to_string(c.pct) +
                      "\nstaging dir = " + staging_dir_ + "\nauditing dir = " + audit_dir_ +
                      "\nauditing buffer size = " + std::to_string(c.audit_size) +
                      "\nauditing flush interval = " + std::to_string(c.interval) + "\n[VFS]\ndebug level = 10\n";
    kvtest::write_file(tmp_ / "sweeper.conf", ini);
    ASSERT_EQ(read_config_file_from((tmp_ / "sweeper.conf").c_str()), 0);
  }

  // Forgets the audit buffer without flushing it.
  void drop_buffer() {
    std::free(global_read_audit_buffer);
    global_read_audit_buffer = nullptr;
  }

  // Records of the staging segment (outside the lock: the test is the only user).
  std::string staged() {
    staging_buffer_t *b = get_eventstore_staging_buffer();
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    std::string s = bytes(b->data, b->next_offset - KV_STAGING_HDR_SIZE);
    put_eventstore_staging_buffer(b);
    return s;
  }
  // Records waiting in the audit buffer.
  std::string audit_pending() {
    staging_buffer_t *b = global_read_audit_buffer;
    return b ? bytes(b->data, b->next_offset - KV_STAGING_HDR_SIZE) : std::string();
  }
  std::vector<std::string> audit_files() { return list_dir(audit_dir_); }

  kvtest::TempDir tmp_;
  std::string staging_dir_;
  std::string audit_dir_;
};

}  // namespace kvevents
