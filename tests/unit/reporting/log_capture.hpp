// Sends the agent's log to a scratch file for the duration of a test.
#pragma once

#include <cstdlib>
#include <string>

#include "logger.hpp"
#include "test_env.hpp"

struct AgentLog {
  kvtest::TempDir dir;
  explicit AgentLog(const std::string &level = "Debug") {
    logger::Options o;
    o.file = dir / "agent.log";
    o.to_stdout = false;
    logger::Init(level, o);
  }
  std::string text() { return kvtest::read_file(dir / "agent.log"); }
  bool has(const std::string &part) { return text().find(part) != std::string::npos; }
};

// Scratch folders on the sandbox's tmpfs: every event insert is its own synced transaction,
// which the machine's disk makes slow for no benefit to the test.
inline const bool kScratchOnTmpfs = [] {
  if (kvtest::in_sandbox()) ::setenv("TMPDIR", "/run", 1);
  return true;
}();
