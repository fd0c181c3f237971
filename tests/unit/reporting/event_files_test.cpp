#include <gtest/gtest.h>

#include <sys/stat.h>

#include "log_capture.hpp"
#include "pollers.hpp"
#include "test_env.hpp"

using events::Event;

TEST(EventFiles, DecodingAcceptsExactlyTheEventKeys) {
  Event e = events::ReadEvent(
      R"({"module":"sync","event":"events_dropped","event_datetime":1700000000,"properties":{"count":"12"}})");
  EXPECT_EQ(e, (Event{"sync", "events_dropped", 1700000000, {{"count", "12"}}}));
  // Only the first JSON value is read.
  EXPECT_EQ(events::ReadEvent(R"({"module":"a"} {"module":"b"} trailing)").Module, "a");
  EXPECT_EQ(events::ReadEvent(R"({"event":"x"})"), (Event{"", "x", 0, {}}));
  for (const char *bad : {R"({"module":"a","foo":1})", R"({"module":1})", R"({"event_datetime":-5})",
                          R"({"event_datetime":1.5})", R"({"properties":{"a":1}})", R"({"properties":[]})", "[1]",
                          "{", ""}) {
    EXPECT_THROW(events::ReadEvent(bad), events::PollError) << bad;
  }
}

TEST(EventFiles, EveryEntryIsDeletedOnlyValidOnesAreSentInNameOrder) {
  AgentLog log;
  kvtest::TempDir dir;
  kvtest::write_file(dir / "b.json", R"({"module":"m","event":"second","event_datetime":2,"properties":{}})");
  kvtest::write_file(dir / "a.json", R"({"module":"m","event":"first","event_datetime":1})");
  kvtest::write_file(dir / "c.json", R"({"module":"m","event":"bad","event_datetime":3,"foo":"bar"})");
  kvtest::write_file(dir / "d.txt", "not json");
  ::mkdir((dir / "e.dir").c_str(), 0755);
  std::vector<Event> sent;
  events::ScanEventFiles(dir.path(), [&](Event e) {
    sent.push_back(e);
    return true;
  });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Name, "first");
  EXPECT_EQ(sent[1].Name, "second");
  for (const char *n : {"a.json", "b.json", "c.json", "d.txt", "e.dir"}) EXPECT_FALSE(kvtest::exists(dir / n)) << n;
  EXPECT_TRUE(log.has("Failed to read event file " + (dir / "c.json") + ": json: unknown field \\\"foo\\\""));
  EXPECT_TRUE(log.has("Failed to unmarshal json data: "));
}

TEST(EventFiles, AnEventTheQueueRefusedStaysForTheNextStart) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "a.json", R"({"event":"first"})");
  kvtest::write_file(dir / "b.json", R"({"event":"second"})");
  events::ScanEventFiles(dir.path(), [](Event) { return false; });
  EXPECT_TRUE(kvtest::exists(dir / "a.json"));
  EXPECT_TRUE(kvtest::exists(dir / "b.json"));
}
