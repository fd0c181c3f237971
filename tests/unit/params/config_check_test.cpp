// Settings the daemon refuses before it creates anything: each refusal names its key.
#include <gtest/gtest.h>

#include "sweeper_config_check.h"

namespace {

using kv::sweeper::ConfigFacts;

// Runs config_problems() over a table of settings, each made by one change to a working set of
// facts. An accepted case has to give no problem, a refused one exactly one, which starts with the
// section and key at fault. The checks work on plain values, so no directory or socket has to
// exist.
TEST(ConfigCheck, RefusesSettingsThatCanNeverWork) {
  const ConfigFacts good = [] {
    ConfigFacts f;
    f.staging_buffer_size = 1048576;
    f.fill_threshold_pct = 80;
    f.staging_dir = "/kalvor/.staging";
    return f;
  }();
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing; a change that needs
    // a local variable would not convert.
    void (*change)(ConfigFacts &);
    const char *key;  // nullptr: accepted
  } cases[] = {
      {"working settings", [](ConfigFacts &) {}, nullptr},
      {"smallest buffer that holds a record", [](ConfigFacts &f) { f.staging_buffer_size = 33; }, nullptr},
      {"largest buffer", [](ConfigFacts &f) { f.staging_buffer_size = 1LL << 30; }, nullptr},
      {"buffer size missing", [](ConfigFacts &f) { f.staging_buffer_size = -1; }, "SWEEPER:staging buffer size"},
      {"buffer of one header", [](ConfigFacts &f) { f.staging_buffer_size = 16; }, "SWEEPER:staging buffer size"},
      {"threshold below one record",
       [](ConfigFacts &f) {
         // One percent of 1000 is 10 bytes, less than even the 16 of a single header, though the
         // buffer itself is large enough.
         f.staging_buffer_size = 1000;
         f.fill_threshold_pct = 1;
       },
       "SWEEPER:staging buffer size"},
      {"threshold missing", [](ConfigFacts &f) { f.fill_threshold_pct = -1; }, "SWEEPER:staging buffer size"},
      {"INT_MAX bytes", [](ConfigFacts &f) { f.staging_buffer_size = 2147483647; }, "SWEEPER:staging buffer size"},
      {"staging dir too long for the event-store names",
       [](ConfigFacts &f) { f.staging_dir = "/" + std::string(220, 'd'); }, "SWEEPER:staging dir"},
      {"pattern file is a directory",
       [](ConfigFacts &f) {
         f.pattern_file = "/etc";
         // Whether the path is a directory is a fact handed in, not looked up, so the flag has to
         // be set together with the path.
         f.pattern_file_is_dir = true;
       },
       "VFS:exception pattern file = /etc: a directory"},
      {"socket path is a directory",
       [](ConfigFacts &f) {
         f.socket_path = "/run";
         f.socket_path_is_dir = true;
       },
       "MESSENGER:socket path = /run: a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFacts f = good;
    c.change(f);
    auto problems = kv::sweeper::config_problems(f);
    if (!c.key) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    // Also guards the indexing below, which needs at least one element.
    ASSERT_EQ(problems.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(problems[0].rfind(c.key, 0), 0u) << problems[0];
  }
}

}  // namespace
