/*
 * Pins the exact text that events turn into. The JSON encoder and the report document are compared
 * byte for byte, then events go through agent::HandleEvent into a scratch database and are read
 * back. The handler tests check two results of one call: the stored row, which must be complete,
 * and the log line, which may be shortened. An AgentLog is set up before HandleEvent runs, so its
 * messages land in a file the test can search.
 */
#include <gtest/gtest.h>

#include "agent.hpp"
#include "event.hpp"
#include "eventdb.hpp"
#include "log_capture.hpp"
#include "reporter.hpp"
#include "test_env.hpp"

using events::Event;

TEST(EventFormat, JsonStringsFollowTheStoredEncoding) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto &c : cases) EXPECT_EQ(events::json_quote(c.in), c.out) << c.in;
}

TEST(EventFormat, ReportDocumentIsCompactWithKeysInOrder) {
  EXPECT_EQ(events::rfc3339_utc(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(events::rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // os_version goes in before boot_partition but comes out after it, because keys are written in
  // sorted order. The second event is 60 seconds later, hence 22:14:20 in the expected text.
  std::vector<Event> batch = {
      {"system", "system_boot", 1700000000, {{"os_version", "12"}, {"boot_partition", "/dev/sda1"}}},
      {"kalvor.service", "state_changed", 1700000060, {{"state", "a<b"}}},
  };
  EXPECT_EQ(events::Reporter::EncodeReport(batch),
            R"({"product":"YDK","events":[{"module":"system","event":"system_boot","properties":)"
            R"({"boot_partition":"/dev/sda1","os_version":"12"},"event_datetime":"2023-11-14T22:13:20Z"},)"
            R"({"module":"kalvor.service","event":"state_changed","properties":{"state":"a\u003cb"},)"
            R"("event_datetime":"2023-11-14T22:14:20Z"}]})");
  EXPECT_EQ(events::Reporter::EncodeReport({}), R"({"product":"YDK","events":[]})");
  EXPECT_EQ(events::describe(batch[0]),
            "{Module:system Name:system_boot Timestamp:1700000000 Properties:map[boot_partition:/dev/sda1 os_version:12]}");
}

TEST(EntryRoutine, CommonPropertiesAreAddedButTheEventsOwnValuesWin) {
  AgentLog log;
  kvtest::TempDir dir;
  events::EventDB db(dir / "e.db");
  agent::HandleEvent(db, Event{"system", "system_boot", 5, {{"os_version", "mine"}, {"boot_partition", "/dev/x"}}});
  agent::HandleEvent(db, Event{"system", "other", 6, {}});
  auto rows = db.ReadEvents(0);
  ASSERT_EQ(rows.size(), 2u);
  std::string debian = kvtest::read_file("/etc/debian_version");
  while (!debian.empty() && (debian.back() == '\n' || debian.back() == ' ')) debian.pop_back();
  EXPECT_EQ(rows[0].properties.at("os_version"), "mine");
  EXPECT_EQ(rows[0].properties.at("boot_partition"), "/dev/x");
  EXPECT_EQ(rows[0].properties.at("os_long_version"), debian);
  // A version such as 12.5 is reduced to 12; without a dot, find gives npos and substr keeps the
  // whole text.
  EXPECT_EQ(rows[1].properties.at("os_version"), debian.substr(0, debian.find('.')));
  // The product package is not installed here: the key is present and empty.
  EXPECT_EQ(rows[1].properties.count("client_version"), 1u);
  EXPECT_TRUE(log.has("New event found: {Module:system Name:system_boot Timestamp:5 Properties:map["));
  EXPECT_TRUE(log.has("Failed to get ZRT version. Error: exit status 1"));
}

TEST(EntryRoutine, ALargeEventIsStoredWholeButLoggedAsABoundedPrefix) {
  AgentLog log;
  kvtest::TempDir dir;
  events::EventDB db(dir / "e.db");
  const std::string big(60 * 1024, 'v');
  events::Properties props{{"blob", big}};
  for (int i = 0; i < 200; ++i) props["k" + std::to_string(i)] = "value " + std::to_string(i);
  agent::HandleEvent(db, Event{"sync", "large", 7, props});
  auto rows = db.ReadEvents(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].properties.at("blob"), big);
  EXPECT_EQ(rows[0].properties.at("k199"), "value 199");
  std::string text = log.text();
  size_t at = text.find("New event found: {Module:sync Name:large Timestamp:7 Properties:map[");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The blob value alone is 61440 bytes, so the message fits in 4096 only if that value is cut and
  // some properties are left out. The two bracketed markers checked below stand for those two
  // kinds of shortening.
  EXPECT_LT(line.size(), 4096u);
  EXPECT_NE(line.find("blob:vvv"), std::string::npos);
  EXPECT_NE(line.find("bytes cut]"), std::string::npos);
  EXPECT_NE(line.find("more]"), std::string::npos);
}
