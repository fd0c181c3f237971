/*
 * Checks how the agent's settings are read, written and replaced by defaults. GetConfig writes the
 * defaults when there is no file, returns what a usable file says, and falls back to the defaults
 * in memory for a file it cannot use; Parse and Serialize convert between text and settings
 * without the disk. The tests that call GetConfig work on the fixed path under /etc, so they
 * insist on the sandbox first and remove the file at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "log_capture.hpp"
#include "logger.hpp"
#include "test_env.hpp"

namespace {
// Serves both as input for Parse and as the exact bytes expected in the written file, so key
// order, indentation and the bracketed list all count. A change to the built-in defaults must be
// repeated here.
const char *kDefaults =
    "db:\n"
    "  events: /var/lib/kalvor-reporting/device_events.db\n"
    "report:\n"
    "  interval: 900\n"
    "poll:\n"
    "  services: [kalvor.service, orchestrator.service]\n"
    "  interval: 10\n"
    "  ntp_threshold: 60\n"
    "log:\n"
    "  level: Info\n";

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. If stat fails, the zeroed struct makes the result 0.
mode_t mode_of(const std::string &p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
}  // namespace

TEST(Config, NoFileGivesDefaultsAndWritesThemThenTheFileIsRead) {
  ASSERT_TRUE(kvtest::in_sandbox());
  AgentLog log;
  ::unlink(config::kConfigFile);
  ::rmdir("/etc/kalvor");
  // The file was removed before its folder because rmdir only takes an empty one. This call
  // therefore has to create both.
  config::Config cfg = config::GetConfig();
  EXPECT_EQ(cfg.db.Events, "/var/lib/kalvor-reporting/device_events.db");
  EXPECT_EQ(cfg.report.Interval, 900u);
  EXPECT_EQ(cfg.poll.Services, (std::vector<std::string>{"kalvor.service", "orchestrator.service"}));
  EXPECT_EQ(cfg.poll.Interval, 10u);
  EXPECT_EQ(cfg.poll.NTPThreshold, 60u);
  EXPECT_EQ(cfg.log.Level, "Info");
  EXPECT_EQ(kvtest::read_file(config::kConfigFile), kDefaults);
  EXPECT_EQ(mode_of(config::kConfigFile), 0751u);
  EXPECT_EQ(mode_of("/etc/kalvor"), 0751u);
  EXPECT_TRUE(log.has("Failed to read config file: /etc/kalvor/reporting.yaml: open: No such file or directory"));

  // A second start reads the file that the first one left.
  kvtest::write_file(config::kConfigFile, std::string(kDefaults).replace(std::string(kDefaults).find("900"), 3, "60"));
  // The file now says 60 where the defaults say 900, so this value can only come from the file.
  EXPECT_EQ(config::GetConfig().report.Interval, 60u);
  ::unlink(config::kConfigFile);
}

// Parse does not fill gaps from the defaults: with no report section the interval is 0, not 900.
TEST(Config, OnlyTheLogSectionLeavesEverythingElseZeroOrEmpty) {
  config::Config cfg = config::Parse("log:\n  level: Debug\n");
  config::Config expected;
  expected.log.Level = "Debug";
  EXPECT_TRUE(cfg == expected);
  EXPECT_EQ(logger::level_from_name(cfg.log.Level), spdlog::level::debug);
}

// Names are matched exactly, case included. Only "Info" and "Debug" choose another level;
// everything else ends at warn, even "Error" and "info".
TEST(Config, LevelNames) {
  struct {
    const char *name;
    spdlog::level::level_enum level;
  } cases[] = {{"Info", spdlog::level::info},  {"Debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
               {"Warn", spdlog::level::warn},  {"Error", spdlog::level::warn},  {"info", spdlog::level::warn},
               {"debug", spdlog::level::warn}, {"", spdlog::level::warn}};
  for (const auto &c : cases) EXPECT_EQ(logger::level_from_name(c.name), c.level) << c.name;
}

// A file the agent cannot use is never overwritten: the administrator's settings (here a custom
// database path) stay on disk, the agent runs on the defaults in memory and says why.
TEST(Config, AnUnusableFileIsKeptAndTheDefaultsRunInMemory) {
  ASSERT_TRUE(kvtest::in_sandbox());
  ::mkdir("/etc/kalvor", 0751);
  // Heads most of the cases with a valid setting. The result must still equal the defaults as a
  // whole, so a good section is not mixed in from a file that is otherwise refused.
  const std::string custom = "db:\n  events: /srv/custom/events.db\n";
  // The first six texts fail in parsing. The last three hold valid unsigned 64-bit numbers and
  // fail the range check instead: 604801 is one second more than the 7 * 86400 = 604800 of a week.
  struct {
    const char *name;
    std::string text, logged;
  } cases[] = {
      {"syntax", custom + "poll: [unclosed\n", "Failed to parse config file: "},
      {"negative", custom + "report:\n  interval: -5\n", "Failed to parse config file: "},
      {"not a number", custom + "poll:\n  interval: ten\n", "Failed to parse config file: "},
      {"list", "- a\n- b\n", "Failed to parse config file: "},
      {"section of wrong type", custom + "poll: 7\n", "Failed to parse config file: "},
      {"services not a list", custom + "poll:\n  services: {a: b}\n", "Failed to parse config file: "},
      {"report interval overflows", custom + "report:\n  interval: 10000000000000000\n",
       "report/interval is 10000000000000000 seconds"},
      {"poll interval overflows", custom + "poll:\n  interval: 18446744073709551615\n",
       "poll/interval is 18446744073709551615 seconds"},
      {"poll interval past a week", custom + "poll:\n  interval: 604801\n", "poll/interval is 604801 seconds"},
  };
  for (const auto &c : cases) {
    // A new log for each case, so a message from an earlier one cannot satisfy the checks.
    AgentLog log;
    // 0640 differs from the 0751 that GetConfig gives a file it creates, so a rewrite would show
    // in the mode even if the text were the same.
    kvtest::write_file(config::kConfigFile, c.text, 0640);
    config::Config cfg = config::GetConfig();
    EXPECT_TRUE(cfg == config::Parse(kDefaults)) << c.name;
    EXPECT_EQ(kvtest::read_file(config::kConfigFile), c.text) << c.name;
    EXPECT_EQ(mode_of(config::kConfigFile), 0640u) << c.name;
    EXPECT_TRUE(log.has(c.logged)) << c.name << "\n" << log.text();
    EXPECT_TRUE(log.has("running on the built-in defaults; the file is left as it is")) << c.name;
  }
  ::unlink(config::kConfigFile);

  // Present but unreadable: the same, and nothing is written in its place.
  AgentLog log;
  // A folder in the file's place cannot be read as a file even by root, whom permission bits would
  // not stop.
  ASSERT_EQ(::mkdir(config::kConfigFile, 0700), 0);
  EXPECT_TRUE(config::GetConfig() == config::Parse(kDefaults));
  EXPECT_TRUE(log.has("Failed to read config file: "));
  // No temporary file beside it either, so no replacement was begun.
  EXPECT_FALSE(kvtest::exists(std::string(config::kConfigFile) + ".tmp"));
  ::rmdir(config::kConfigFile);
}

// Takes both ends of the allowed range, 1 and 604800, for each interval. The file must come back
// unchanged, so reading it does not write it out again in another form.
TEST(Config, IntervalsWithinTheRangeAreTakenAsWritten) {
  struct {
    const char *text;
    uint64_t report, poll;
  } cases[] = {
      {"report:\n  interval: 1\npoll:\n  interval: 604800\n", 1, 604800},
      {"report:\n  interval: 604800\npoll:\n  interval: 1\n", 604800, 1},
      // Missing keys stay zero: the tasks that need them are not started, as before.
      {"log:\n  level: Info\n", 0, 0},
  };
  ASSERT_TRUE(kvtest::in_sandbox());
  ::mkdir("/etc/kalvor", 0751);
  for (const auto &c : cases) {
    kvtest::write_file(config::kConfigFile, c.text);
    config::Config cfg = config::GetConfig();
    EXPECT_EQ(cfg.report.Interval, c.report) << c.text;
    EXPECT_EQ(cfg.poll.Interval, c.poll) << c.text;
    EXPECT_EQ(kvtest::read_file(config::kConfigFile), c.text);
  }
  ::unlink(config::kConfigFile);
}

// The defaults must come out byte for byte. The changed settings then go through text and back,
// with a name that contains a space and a threshold of 0, which must survive as a written value.
TEST(Config, SerializeKeepsKeyOrderAndFlowStyleAndRoundTrips) {
  config::Config cfg = config::Parse(kDefaults);
  EXPECT_EQ(config::Serialize(cfg), kDefaults);
  cfg.poll.Services = {"a.service", "b c.service"};
  cfg.poll.NTPThreshold = 0;
  config::Config back = config::Parse(config::Serialize(cfg));
  EXPECT_TRUE(back == cfg);
  cfg.poll.Services.clear();
  // An empty list needs its brackets: a bare key would be read back as null and not as a list.
  EXPECT_NE(config::Serialize(cfg).find("services: []"), std::string::npos);
}
