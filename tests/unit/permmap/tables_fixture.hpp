// Shared set-up of the table tests: a loader that follows the messenger's call order, and the
// state of the namespace's segments. Runs only inside the sandbox (private IPC namespace).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kalvor_manage_perms.h"
#include "perm_image_writer.hpp"
#include "test_env.hpp"
#include "syslog_capture.hpp"

namespace tables_test {

// Builds `image` into the spare table and swaps it in, as a loader does. 0 on success.
int load(const std::vector<uint8_t> &image);

// Segments that exist in this IPC namespace (attached or not), by /proc/sysvipc/shm.
using Segment = kvtest::ShmSegment;
std::vector<Segment> segments();

// The sample map of generation `g`: its size and shape change with g.
kvfix::Node tree_for(uint32_t g);
std::vector<uint8_t> image_for(uint32_t g);

void write_persisted_file();

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  kvtest::LogCapture *log() { return cap_.get(); }

 private:
  std::unique_ptr<kvtest::LogCapture> cap_;
};

}  // namespace tables_test
