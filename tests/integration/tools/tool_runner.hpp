// Runs a diagnostic tool as a program and compares what it printed with golden files
// (golden/<name>.out and .err). In golden files @DIR@ stands for the test's scratch folder.
// KV_UPDATE_GOLDEN=1 rewrites them from the current output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_env.hpp"

namespace kvtools {

using Result = kvtest::SplitResult;
using kvtest::run_split;

inline std::string tool(const std::string &name) { return kvtest::binary_dir() + "/tools/" + name + "/" + name; }

inline std::string neutral(std::string s, const std::string &dir) {
  for (size_t at; (at = s.find(dir)) != std::string::npos;) s.replace(at, dir.size(), "@DIR@");
  return s;
}

// Compares a run with golden/<name>.out and .err.
inline void expect_golden(const std::string &name, const Result &r, const std::string &dir) {
  SCOPED_TRACE(name);
  std::string golden = kvtest::source_dir() + "/tests/integration/tools/golden/" + name;
  std::string out = neutral(r.out, dir), err = neutral(r.err, dir);
  if (std::getenv("KV_UPDATE_GOLDEN")) {
    kvtest::write_file(golden + ".out", out);
    kvtest::write_file(golden + ".err", err);
    return;
  }
  EXPECT_EQ(out, kvtest::read_file(golden + ".out"));
  EXPECT_EQ(err, kvtest::read_file(golden + ".err"));
}

}  // namespace kvtools
