/*
 * Checks the agent's log output from single field to rotated file. The LogFormat tests call the
 * quoting and clipping helpers directly, while the Logger tests write through spdlog and read the
 * resulting file. The spdlog logger is shared by the whole process, so a test that logs first
 * directs it to its own scratch file, through AgentLog or logger::Init.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <thread>
#include <zlib.h>

#include "log_capture.hpp"
#include "logfmt.hpp"
#include "logger.hpp"
#include "test_env.hpp"

TEST(LogFormat, BareOrQuotedValues) {
  struct {
    std::string value, written;
  } cases[] = {
      {"Stopped.", "Stopped."},
      {"a+b-c./d@e^f_G9", "a+b-c./d@e^f_G9"},
      {"", ""},
      {"two words", "\"two words\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\x01\x7f", 5), "\"nul\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"key=value", "\"key=value\""},
  };
  for (const auto &c : cases) {
    std::string line;
    logger::append_field(line, "msg", c.value, true);
    EXPECT_EQ(line, "msg=" + c.written) << c.value;
  }
}

TEST(Logger, LineFormatAndLevels) {
  AgentLog log("Warn");
  spdlog::info("hidden at warning level");
  spdlog::warn("Interface {} is down", "eth0");
  spdlog::error("plain");
  spdlog::critical("Failed to get configuration: boom");
  std::string text = log.text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // regex_match must cover the whole line, so stray text before the time would fail too. The level
  // names are the logger's own: spdlog's critical appears as fatal.
  std::regex line(R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=(warning|error|fatal) msg=.*)");
  std::istringstream in(text);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=warning msg=\"Interface eth0 is down\""), std::string::npos);
  EXPECT_NE(lines[1].find("level=error msg=plain"), std::string::npos);
  EXPECT_NE(lines[2].find("level=fatal msg=\"Failed to get configuration: boom\""), std::string::npos);

  logger::Options o;
  o.file = log.dir / "agent.log";
  o.to_stdout = false;
  logger::Init("Debug", o);  // a second Init only changes the level
  spdlog::debug("now visible");
  EXPECT_TRUE(log.has("level=debug msg=\"now visible\""));
}

namespace {
std::vector<std::string> list(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir returns names in no fixed order; sorting keeps the list printed on failure stable.
  std::sort(names.begin(), names.end());
  return names;
}

// gzread gives 0 at the end and a negative number on error, and either one ends the loop, so a
// damaged file yields just the part that could be read.
std::string gunzip(const std::string &path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}
}  // namespace

TEST(Logger, RotatesIntoCompressedFilesNamedByUtcTimeKeepingThreeAndNoneOlderThan30Days) {
  kvtest::TempDir dir;
  // A backup from long ago: pruned at the first rotation whatever the count.
  kvtest::write_file(dir / "agent-2001-01-01T00-00-00.000.log.gz", "old");
  kvtest::write_file(dir / "unrelated.txt", "keep");
  logger::Options o;
  o.file = dir / "agent.log";
  o.to_stdout = false;
  o.limits.max_bytes = 2000;
  logger::Init("Info", o);
  const std::string payload(150, 'x');
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 10; ++i) spdlog::info("round {} line {} {}", round, i, payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct rotation stamps
  }
  std::vector<std::string> names = list(dir.path());
  std::regex backup(R"(agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  int backups = 0;
  for (const auto &n : names) {
    if (std::regex_match(n, backup)) {
      ++backups;
      std::string content = gunzip(dir / n);
      EXPECT_NE(content.find("level=info msg=\"round "), std::string::npos) << n;
      EXPECT_LE(content.size(), 2000u);
    }
  }
  EXPECT_EQ(backups, 3) << ::testing::PrintToString(names);
  EXPECT_FALSE(kvtest::exists(dir / "agent-2001-01-01T00-00-00.000.log.gz"));
  // Pruning must touch only names that follow the backup pattern, so a neighbouring file survives.
  EXPECT_TRUE(kvtest::exists(dir / "unrelated.txt"));
  EXPECT_LE(kvtest::read_file(dir / "agent.log").size(), 2000u);
  EXPECT_NE(kvtest::read_file(dir / "agent.log").find("round 5 line 9"), std::string::npos);
  // Back to a scratch logger so later tests do not write here.
  AgentLog reset;
}

namespace {
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
}  // namespace

// Text from outside (file content, names, command output) reaches a line only as a bounded,
// escaped prefix: no terminal controls, no direction overrides, no megabyte lines.
TEST(Logger, OutsideTextIsBoundedAndEscaped) {
  AgentLog log;
  spdlog::error("Failed to read event file {}: {}", std::string(200000, 'A'), "tail");
  // The literal is split because a hex escape takes in as many hex digits as follow: without the
  // break, the e of evil would join \xae. The text holds an escape character, a right-to-left
  // override, a C1 control and a line separator.
  spdlog::error("name {}", "\x1b[2J\xe2\x80\xae" "evil\xc2\x9b" "31m\xe2\x80\xa8" "x");
  std::vector<std::string> lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LE(lines[0].size(), 8192u) << lines[0].substr(0, 200);
  EXPECT_NE(lines[0].find("Failed to read event file AAAA"), std::string::npos);
  EXPECT_NE(lines[0].find("bytes cut]"), std::string::npos);
  EXPECT_NE(lines[1].find("\\x1b[2J\\u202eevil\\u009b31m\\u2028x"), std::string::npos) << lines[1];
  for (const char *raw : {"\x1b", "\xe2\x80\xae", "\xc2\x9b", "\xe2\x80\xa8"})
    EXPECT_EQ(lines[1].find(raw), std::string::npos) << lines[1];
}

TEST(LogFormat, ClipKeepsAPrefixOfWholeCharacters) {
  // A cut never splits a character: the line stays valid UTF-8.
  std::string wide;
  // Each character is two bytes, 6000 in total. A limit of 101 falls inside the 51st character, so
  // 100 bytes stay and 5900 are reported as cut. The marker is added after the kept prefix and
  // does not count towards the limit.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(logger::clip(wide, 101), wide.substr(0, 100) + "...[5900 bytes cut]");
  EXPECT_EQ(logger::clip("short", 101), "short");
}
