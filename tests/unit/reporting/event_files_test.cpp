/*
 * Checks the way of an event from a JSON file in a folder to the database. ReadEvent decodes one
 * text; ScanEventFiles goes through a folder once and passes each valid event to a callback, whose
 * answer decides whether the file is deleted or kept. The last test runs the whole chain in two
 * threads: the poller scans repeatedly and delivers into the queue, and the entry loop stores the
 * events, so that a file goes only after its event is stored.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent.hpp"
#include "log_capture.hpp"
#include "pollers.hpp"
#include "test_env.hpp"

using events::Event;
using namespace std::chrono_literals;

TEST(EventFiles, DecodingAcceptsExactlyTheEventKeys) {
  Event e = events::ReadEvent(
      R"({"module":"sync","event":"events_dropped","event_datetime":1700000000,"properties":{"count":"12"}})");
  EXPECT_EQ(e, (Event{"sync", "events_dropped", 1700000000, {{"count", "12"}}}));
  // Only the first JSON value is read.
  EXPECT_EQ(events::ReadEvent(R"({"module":"a"} {"module":"b"} trailing)").Module, "a");
  // Keys may be missing and then stay empty or 0; an unknown key or a value of the wrong type is
  // refused.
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
  // Written before a.json, so the order in which the files were created is not the order expected
  // below.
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
  // The log escapes quotes, so the field name appears with a backslash before each of them.
  EXPECT_TRUE(log.has("Failed to read event file " + (dir / "c.json") + ": json: unknown field \\\"foo\\\""));
  EXPECT_TRUE(log.has("Failed to unmarshal json data: "));
}

TEST(EventFiles, AnEventTheQueueRefusedStaysForTheNextStart) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "a.json", R"({"event":"first"})");
  kvtest::write_file(dir / "b.json", R"({"event":"second"})");
  // A callback that returns false stands for a queue that did not take the event; the files are
  // then the only copy left.
  events::ScanEventFiles(dir.path(), [](Event) { return false; });
  EXPECT_TRUE(kvtest::exists(dir / "a.json"));
  EXPECT_TRUE(kvtest::exists(dir / "b.json"));
}

namespace {
// ru_maxrss is in KiB on Linux and is a high-water mark: it never falls, so a difference shows
// only growth beyond the earlier peak.
size_t peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<size_t>(ru.ru_maxrss);
}
}  // namespace

// Whatever lands in the folder, the pass ends: a FIFO is not opened, a link is not followed
// (its target stays private and in place), and what is not a regular file is removed.
TEST(EventFiles, OnlyRegularFilesAreReadAndNothingBlocksOrFollowsALink) {
  AgentLog log;
  kvtest::TempDir dir, outside;
  kvtest::write_file(outside / "shadow", "root:$6$SECRETHASH:19000:0:99999:7:::\n", 0600);
  kvtest::write_file(outside / "event.json", R"({"module":"m","event":"via link","event_datetime":9})");
  kvtest::write_file(dir / "a.json", R"({"module":"m","event":"regular","event_datetime":1})");
  ASSERT_EQ(::mkfifo((dir / "b.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((outside / "shadow").c_str(), (dir / "c.link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "event.json").c_str(), (dir / "d.link").c_str()), 0);
  ::mkdir((dir / "e.dir").c_str(), 0755);
  kvtest::write_file(dir / "f.bin", "\x01\x02\x03secret-bytes");

  std::vector<Event> sent;
  // The pass runs in a thread of its own so that blocking on the FIFO becomes a failure after 10 s
  // and not a hanging test.
  auto pass = std::async(std::launch::async, [&] {
    events::ScanEventFiles(dir.path(), [&](Event e) {
      sent.push_back(e);
      return true;
    });
  });
  if (pass.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = ::open((dir / "b.fifo").c_str(), O_RDWR | O_NONBLOCK);  // lets the blocked open return
    ::close(fd);
    // The pass uses dir and sent by reference, so it must be over before they are read or
    // destroyed.
    pass.wait();
    ADD_FAILURE() << "the pass blocked on the FIFO";
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Name, "regular");
  for (const char *n : {"a.json", "b.fifo", "c.link", "d.link", "e.dir", "f.bin"})
    EXPECT_FALSE(kvtest::exists(dir / n) || ::access((dir / n).c_str(), F_OK) == 0) << n;
  // Removing a link must take only the link: both targets outside the folder have to survive with
  // their content.
  EXPECT_EQ(kvtest::read_file(outside / "shadow"), "root:$6$SECRETHASH:19000:0:99999:7:::\n");
  EXPECT_TRUE(kvtest::exists(outside / "event.json"));
  std::string text = log.text();
  for (const char *n : {"b.fifo", "c.link", "d.link", "e.dir"})
    EXPECT_NE(text.find("Removing event file " + (dir / n) + ": not a regular file"), std::string::npos) << n;
  // "root" and "SECRET" would come from the link's target, the rest from f.bin. That one is a
  // regular file, so it is read and refused as JSON, and the error must not quote its bytes,
  // either raw or escaped.
  for (const char *leak : {"root", "SECRET", "secret-bytes", "\\x01", "\\u0001"})
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << "\n" << text;
}

// Files and values no real event reaches are refused without being read into memory or echoed.
TEST(EventFiles, OversizedFilesAndValuesAreRefusedWithoutEchoAndMemoryStaysFlat) {
  AgentLog log;
  kvtest::TempDir dir;
  // The text around the value takes 67 bytes, so the first file below has 1048576 + 67 = 1048643
  // bytes, the size expected in the log.
  auto event_with = [](const std::string &value) {
    return R"({"module":"m","event":"e","event_datetime":1,"properties":{"v":")" + value + "\"}}";
  };
  kvtest::write_file(dir / "1-file-over-1MiB.json", event_with(std::string(1024 * 1024, 'w')));
  // This file and the next two stay far below the limit for a whole file. They exceed the one for
  // a single string by one byte, 65537 against 65536, once as a value, once as the event name and
  // once as a key.
  kvtest::write_file(dir / "2-value-over-64KiB.json", event_with(std::string(64 * 1024 + 1, 'x')));
  kvtest::write_file(dir / "3-name-over-64KiB.json",
                     R"({"module":"m","event":")" + std::string(64 * 1024 + 1, 'y') + "\"}");
  kvtest::write_file(dir / "4-key-over-64KiB.json", R"({"properties":{")" + std::string(64 * 1024 + 1, 'z') + R"(":""}})");
  // 61440 bytes, below the 65536 allowed, so a large but permitted value still arrives complete.
  const std::string fits(60 * 1024, 'v');
  kvtest::write_file(dir / "5-fits.json", event_with(fits));
  {
    // 100 MB, sparse: costs no disk, but a reader that takes it whole pays in memory.
    int fd = ::open((dir / "6-sparse-100MB.json").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  // Taken after the files are written, so the large strings built for them are already part of the
  // peak.
  size_t before = peak_rss_kib();
  std::vector<Event> sent;
  events::ScanEventFiles(dir.path(), [&](Event e) {
    sent.push_back(e);
    return true;
  });
  // 32 MiB leaves room for ordinary use but not for the 100 MiB of the sparse file.
  EXPECT_LT(peak_rss_kib() - before, 32u * 1024) << "peak resident memory grew by KiB";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].properties.at("v"), fits);
  std::string text = log.text();
  EXPECT_NE(text.find("1-file-over-1MiB.json: 1048643 bytes, over the limit of 1048576"), std::string::npos) << text;
  EXPECT_NE(text.find("6-sparse-100MB.json: 104857600 bytes, over the limit of 1048576"), std::string::npos);
  EXPECT_NE(text.find("over the limit of 65536"), std::string::npos);
  // Looks for runs of 32, since a single letter also occurs in file names and messages.
  for (char c : {'w', 'x', 'y', 'z'}) EXPECT_EQ(text.find(std::string(32, c)), std::string::npos) << c;
  for (const char *n : {"1-file-over-1MiB.json", "2-value-over-64KiB.json", "3-name-over-64KiB.json",
                        "4-key-over-64KiB.json", "5-fits.json", "6-sparse-100MB.json"})
    EXPECT_FALSE(kvtest::exists(dir / n)) << n;
}

namespace {

// A file system of its own, small enough to fill.
struct SmallFs {
  kvtest::TempDir dir;
  // Mounting over the temporary folder needs root rights.
  SmallFs() { EXPECT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=512k"), 0); }
  // Runs before the member dir is destroyed, so the folder is a plain directory again when it is
  // removed. MNT_DETACH succeeds even while something in it is still open.
  ~SmallFs() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  // Writes 4 KiB blocks until one fails, at most 128 of them in 512 KiB. The descriptor is closed
  // afterwards, so deleting the file in make_room frees the space at once.
  void fill() {
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void make_room() { ::unlink((dir / "filler").c_str()); }
};

// The entry routine and the event-file poller as the agent runs them, stopped on every path.
struct Agent {
  // The queue and the signal are declared before the threads because members are built in that
  // order and the threads use them from the start.
  events::EventQueue queue;
  events::StopSignal stop;
  std::thread entry, poller;
  Agent(events::EventDB &db, const std::string &folder)
      : entry([this, &db] { agent::RunEventLoop(queue, db); }),
        poller([this, folder] { events::PollStorageSyncEvents(queue, folder, 20ms, stop); }) {}
  ~Agent() {
    // Both are closed before either join: the signal ends the poller's pauses, and the queue
    // releases a delivery in progress and ends the entry loop. Joining first would wait forever.
    stop.close();
    queue.close();
    poller.join();
    entry.join();
  }
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// A full database disk loses nothing: each file stays until its event is committed, the failure
// is logged once rather than once per file and pass, and storing resumes when there is room.
TEST(EventFilesTask, AFullDatabaseDiskKeepsEveryFileUntilItsEventIsStored) {
  ASSERT_TRUE(kvtest::in_sandbox());
  AgentLog log;
  SmallFs fs;
  // Opened while there is still room, so that only storing fails later and not the creation of the
  // database.
  events::EventDB db(fs.dir / "events.db");
  fs.fill();
  kvtest::TempDir spool;
  for (int i = 1; i <= 3; ++i)
    kvtest::write_file(spool / (std::to_string(i) + ".json"),
                       R"({"module":"sync","event":"e)" + std::to_string(i) + R"(","event_datetime":)" +
                           std::to_string(i) + "}");
  {
    Agent running(db, spool.path());
    ASSERT_TRUE(kvtest::wait_until([&] { return log.has("Error during event storing"); }));
    // With 20 ms between passes this allows up to about 15 more, enough for a message per pass to
    // show up in the count below.
    std::this_thread::sleep_for(300ms);  // more passes against the full disk
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(kvtest::exists(spool / (std::to_string(i) + ".json"))) << i;
    EXPECT_EQ(db.GetEventsCount(), 0u);
    EXPECT_EQ(count_of(log.text(), "Error during event storing"), 1u) << log.text();

    fs.make_room();
    EXPECT_TRUE(kvtest::wait_until([&] { return db.GetEventsCount() == 3; }, 10000));
    // A file is deleted only after its event is committed, so the count can reach 3 while the last
    // file is still there. The deletion needs a wait of its own.
    EXPECT_TRUE(kvtest::wait_until([&] {
      return !kvtest::exists(spool / "1.json") && !kvtest::exists(spool / "2.json") && !kvtest::exists(spool / "3.json");
    }));
  }
  auto rows = db.ReadEvents(0);
  // Exactly three rows although each file was offered repeatedly: a failed attempt leaves nothing
  // behind that a later one would double.
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].Name, "e" + std::to_string(i + 1));
  EXPECT_EQ(count_of(log.text(), "Error during event storing"), 1u);
  EXPECT_TRUE(log.has("Storing events works again"));
}
