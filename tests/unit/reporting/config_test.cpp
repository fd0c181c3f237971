#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "log_capture.hpp"
#include "logger.hpp"
#include "test_env.hpp"

namespace {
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
  EXPECT_TRUE(log.has("Failed to read config file: open /etc/kalvor/reporting.yaml"));

  // A second start reads the file that the first one left.
  kvtest::write_file(config::kConfigFile, std::string(kDefaults).replace(std::string(kDefaults).find("900"), 3, "60"));
  EXPECT_EQ(config::GetConfig().report.Interval, 60u);
  ::unlink(config::kConfigFile);
}

TEST(Config, OnlyTheLogSectionLeavesEverythingElseZeroOrEmpty) {
  config::Config cfg = config::Parse("log:\n  level: Debug\n");
  config::Config expected;
  expected.log.Level = "Debug";
  EXPECT_TRUE(cfg == expected);
  EXPECT_EQ(logger::level_from_name(cfg.log.Level), spdlog::level::debug);
}

TEST(Config, LevelNames) {
  struct {
    const char *name;
    spdlog::level::level_enum level;
  } cases[] = {{"Info", spdlog::level::info},  {"Debug", spdlog::level::debug}, {"warn", spdlog::level::warn},
               {"Warn", spdlog::level::warn},  {"Error", spdlog::level::warn},  {"info", spdlog::level::warn},
               {"debug", spdlog::level::warn}, {"", spdlog::level::warn}};
  for (const auto &c : cases) EXPECT_EQ(logger::level_from_name(c.name), c.level) << c.name;
}

TEST(Config, BadFileIsReplacedByTheDefaults) {
  ASSERT_TRUE(kvtest::in_sandbox());
  AgentLog log;
  ::mkdir("/etc/kalvor", 0751);
  for (const char *bad : {"poll: [unclosed\n", "report:\n  interval: -5\n", "poll:\n  interval: ten\n", "- a\n- b\n"}) {
    kvtest::write_file(config::kConfigFile, bad);
    config::Config cfg = config::GetConfig();
    EXPECT_EQ(cfg.report.Interval, 900u) << bad;
    EXPECT_EQ(kvtest::read_file(config::kConfigFile), kDefaults) << bad;
  }
  EXPECT_TRUE(log.has("Failed to parse config file: "));
  ::unlink(config::kConfigFile);
}

TEST(Config, SerializeKeepsKeyOrderAndFlowStyleAndRoundTrips) {
  config::Config cfg = config::Parse(kDefaults);
  EXPECT_EQ(config::Serialize(cfg), kDefaults);
  cfg.poll.Services = {"a.service", "b c.service"};
  cfg.poll.NTPThreshold = 0;
  config::Config back = config::Parse(config::Serialize(cfg));
  EXPECT_TRUE(back == cfg);
  cfg.poll.Services.clear();
  EXPECT_NE(config::Serialize(cfg).find("services: []"), std::string::npos);
}
