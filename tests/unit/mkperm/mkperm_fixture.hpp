// Runs the builder on JSON pairs in a scratch folder (inside the sandbox: it persists the image
// to /etc/kalvor and logs to /var/log) and keeps what it produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_log.h"
#include "kalvor_mkperm.h"
#include "kalvor_perm_log.h"
#include "perm_image_writer.hpp"
#include "test_env.hpp"

namespace mkperm_test {

using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;

// Bytes written after the image: a build that runs past its end changes them.
constexpr size_t k_guard = 4096;
constexpr uint8_t k_guard_byte = 0xA5;

struct Built {
  int shmsize_rc = -1;  // get_permbe_shmsize
  int build_rc = -1;    // init_permbe_shm (-1 when pass 1 failed)
  uint32_t memsize = 0;
  std::vector<uint8_t> image;  // memsize bytes
  bool guard_intact = true;
};

class MkpermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    mkdir("/etc/kalvor", 0755);
    unlink(KALVOR_PERMBE_MAP_PATH);
    unlink(KALVOR_PERM_LOG_PATH);
  }
  void TearDown() override {
    unlink(KALVOR_PERMBE_MAP_PATH);
    unlink(KALVOR_PERM_LOG_PATH);
  }

  std::string size_path() const { return dir_ / "perm_size.json"; }
  std::string data_path() const { return dir_ / "perm_data.json"; }

  void write_pair(const std::string &size_json, const std::string &data_json) {
    kvtest::write_file(size_path(), size_json);
    kvtest::write_file(data_path(), data_json);
  }

  // Both passes, as the loader runs them, into a buffer with a guard zone behind the image.
  Built build(const char *size_file, const char *data_file) {
    Built b;
    memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
    b.shmsize_rc = get_permbe_shmsize(size_file, data_file, &ms);
    if (b.shmsize_rc == SHM_MEMBE_OK) {
      b.memsize = ms->memsize;
      std::vector<uint8_t> buf(ms->memsize + k_guard, k_guard_byte);
      ms->membuf = buf.data();
      b.build_rc = init_permbe_shm(ms);
      for (size_t i = ms->memsize; i < buf.size(); ++i) b.guard_intact &= buf[i] == k_guard_byte;
      b.image.assign(buf.begin(), buf.begin() + ms->memsize);
    }
    free_permbe_summary(ms);
    return b;
  }
  Built build() { return build(size_path().c_str(), data_path().c_str()); }
  Built build_tree(const kvfix::Node &root, const kvfix::HeaderInfo &info = {}) {
    write_pair(kvfix::size_json(root, info), kvfix::data_json(root));
    return build();
  }

  static std::string perm_log() { return kvtest::read_file(KALVOR_PERM_LOG_PATH); }

  kvtest::TempDir dir_;
};

}  // namespace mkperm_test
