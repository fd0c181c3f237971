// Runs the independent reference implementations (Debian's Python packages) of credentials_ref.py.
#pragma once

#include <gtest/gtest.h>

#include "command_runner.hpp"
#include "test_env.hpp"

// Runs the Python script with the given arguments and input and returns its output; hex and unhex
// let binary data travel as text. A failed run marks the test as failed but still returns what was
// printed.
inline std::string ref(std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), {"/usr/bin/python3", kvtest::source_dir() + "/tests/unit/credentials/credentials_ref.py"});
  auto r = common_utils::run_command({args, input, std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok()) << r.failure() << "\n" << r.err;
  return r.out;
}

inline std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

inline std::string unhex(const std::string &h) {
  std::string out;
  // A trailing single digit is ignored: "abc" gives one byte, 0xab.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
