/*
 * Exercises the SQLite store behind event reporting: rows are added through StoreEvent, read back
 * in pages by row id, and kept beside a small key and value table. Most checks go through EventDB
 * itself, while raw_properties looks at the stored column so that the encoding is tested apart
 * from the decoding. Row ids matter throughout, because a fresh database numbers its rows from 1
 * and the tests use those numbers as reading positions.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

#include "eventdb.hpp"
#include "log_capture.hpp"
#include "test_env.hpp"

using events::EventDB;
using events::Properties;

namespace {
// Reads the column over a second connection, past EventDB's own decoding. An empty result means
// there is no such row, since an event without properties is stored as {}.
std::string raw_properties(const std::string &path, int rowid) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "SELECT properties FROM events WHERE rowid = ?", -1, &s, nullptr);
  sqlite3_bind_int(s, 1, rowid);
  std::string out;
  // The text belongs to the statement, so it is copied into out before sqlite3_finalize releases
  // it.
  if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}
}  // namespace

// Module, name, time and properties together decide what counts as a duplicate. The repeat leaves
// the count at 1, the new partition makes it 2, and the same properties one second later make it
// 3.
TEST(EventDB, DuplicatesAreIgnoredAndAChangedPropertyAddsARow) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  Properties boot{{"boot_partition", "/dev/sda1"}, {"os_version", "12"}};
  db.StoreEvent("system", "system_boot", 1700000000, boot);
  db.StoreEvent("system", "system_boot", 1700000000, boot);
  EXPECT_EQ(db.GetEventsCount(), 1u);
  boot["boot_partition"] = "/dev/sdb1";
  db.StoreEvent("system", "system_boot", 1700000000, boot);
  EXPECT_EQ(db.GetEventsCount(), 2u);
  db.StoreEvent("system", "system_boot", 1700000001, boot);
  EXPECT_EQ(db.GetEventsCount(), 3u);
}

TEST(EventDB, ReadsInPagesOfAHundredAfterARowId) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  for (int i = 1; i <= 250; ++i) db.StoreEvent("m", "e" + std::to_string(i), static_cast<uint64_t>(i), {{"n", std::to_string(i)}});
  auto first = db.ReadEvents(0);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front().Name, "e1");
  EXPECT_EQ(first.back().Name, "e100");
  // The argument is the last row id already seen, not an offset to include: 200 starts at e201 and
  // returns the remaining 50, and 250 returns nothing.
  auto last = db.ReadEvents(200);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.front().Name, "e201");
  EXPECT_EQ(last.back().Name, "e250");
  EXPECT_EQ(last.back().Timestamp, 250u);
  EXPECT_EQ(last.back().properties, (Properties{{"n", "250"}}));
  EXPECT_TRUE(db.ReadEvents(250).empty());
  EXPECT_TRUE(db.ReadEvents(100000).empty());
}

TEST(EventDB, InfoTableMissingKeyIsEmptyAndWritesReplace) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  // A key that was never written and a key holding an empty string read the same, so callers can't
  // tell them apart.
  EXPECT_EQ(db.ReadDeviceInfo("last_sent_event"), "");
  db.StoreDeviceInfo("ip", "10.0.0.5");
  db.StoreDeviceInfo("ip", "");
  db.StoreDeviceInfo("last_sent_event", "7");
  EXPECT_EQ(db.ReadDeviceInfo("ip"), "");
  EXPECT_EQ(db.ReadDeviceInfo("last_sent_event"), "7");
}

TEST(EventDB, PropertiesAreStoredWithSortedKeysAndHtmlSafeEscapes) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  db.StoreEvent("m", "n", 1, {{"b", "2"}, {"a", "1"}});
  db.StoreEvent("m", "n", 2, {{"x", "<a href=\"q\">&\n\\</a>"}, {"B", "caf\xc3\xa9"}, {"e", ""}});
  db.StoreEvent("m", "n", 3, {});
  EXPECT_EQ(raw_properties(dir / "e.db", 1), R"({"a":"1","b":"2"})");
  EXPECT_EQ(raw_properties(dir / "e.db", 2),
            "{\"B\":\"caf\xc3\xa9\",\"e\":\"\",\"x\":\"\\u003ca href=\\\"q\\\"\\u003e\\u0026\\n\\\\\\u003c/a\\u003e\"}");
  EXPECT_EQ(raw_properties(dir / "e.db", 3), "{}");
  // Starting after row 1 skips the first event, so back[0] is the one with the markup, now decoded
  // to its original text.
  auto back = db.ReadEvents(1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].properties.at("x"), "<a href=\"q\">&\n\\</a>");
}

TEST(EventDB, ValuesAreBoundNeverSpliced) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  const std::string hostile = "x'); DROP TABLE events; --";
  db.StoreEvent(hostile, hostile, 1, {{hostile, hostile}});
  db.StoreDeviceInfo(hostile, hostile);
  EXPECT_EQ(db.GetEventsCount(), 1u);
  EXPECT_EQ(db.ReadEvents(0).at(0).Module, hostile);
  EXPECT_EQ(db.ReadDeviceInfo(hostile), hostile);
}

TEST(EventDB, MissingDirectoryIsCreatedAndExistingTablesAreKept) {
  ASSERT_TRUE(kvtest::in_sandbox());
  const std::string path = "/var/lib/kalvor-reporting-test/deeper/device_events.db";
  {
    // The inner scope closes the first connection before the path is opened again, so the count of
    // 1 comes from what was saved on disk.
    EventDB db(path);
    db.StoreEvent("m", "n", 1, {});
  }
  struct stat st{};
  ASSERT_EQ(::stat("/var/lib/kalvor-reporting-test/deeper", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EventDB again(path);
  EXPECT_EQ(again.GetEventsCount(), 1u);
}

TEST(EventDB, OpeningFailsWithTheWrappedReason) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "not_a_db", std::string(4096, 'z'));
  try {
    EventDB db(dir / "not_a_db");
    FAIL();
  } catch (const events::DbError &e) {
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix and leaves SQLite's own wording open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to initialize events database: ", 0), 0u) << e.what();
  }
}

TEST(EventDB, SafeForConcurrentUse) {
  kvtest::TempDir dir;
  EventDB db(dir / "e.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number in the name keeps the threads' events distinct, so none is dropped as
        // a duplicate and 4 times 200 gives 800 rows. Each info key has a single writer, which
        // makes 199 the certain final value of k3.
        db.StoreEvent("m", "t" + std::to_string(t), static_cast<uint64_t>(i), {});
        db.StoreDeviceInfo("k" + std::to_string(t), std::to_string(i));
        (void)db.ReadEvents(static_cast<uint64_t>(i));
        (void)db.GetEventsCount();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(db.GetEventsCount(), 800u);
  EXPECT_EQ(db.ReadDeviceInfo("k3"), "199");
}
