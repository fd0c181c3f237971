// Pollers against the real mechanisms they watch: a private system bus with a fake systemd, a
// real eth0 in the test's own network namespace, inotify on a real folder, and stub commands
// first on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <sys/stat.h>
#include <thread>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "pollers.hpp"
#include "test_env.hpp"

using events::Event;
using namespace std::chrono_literals;

namespace {

// Collects what a poller task hands over until stopped.
struct Collector {
  events::EventQueue queue;
  std::vector<Event> got;
  std::mutex mutex;
  // Declared last because the thread starts during construction and uses queue, got and mutex,
  // which must exist by then.
  std::thread consumer{[this] {
    // receive() gives an empty result once the queue is closed, which ends the thread.
    while (auto e = queue.receive()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(*e);
      }
      // Reports the event as handled after it is stored in got, with the mutex already released.
      queue.complete(true);
    }
  }};
  ~Collector() { finish(); }
  // May run twice, by hand and again from the destructor; joinable() guards the second join. After
  // it returns, got can be read without the mutex because the consumer has ended.
  void finish() {
    queue.close();
    if (consumer.joinable()) consumer.join();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

// Goes through bash so that a command can chain steps with &&; the result is the exit status.
int sh(const std::string &cmd) { return kvtest::run({"bash", "-c", cmd}); }

}  // namespace

TEST(ServicePoller, TwoChangesBetweenPollsGiveOneEventWithTheLatestState) {
  ASSERT_TRUE(kvtest::in_sandbox());
  AgentLog log;
  PrivateBus bus({"kalvor.service", "orchestrator.service"});
  ASSERT_TRUE(bus.ready());
  events::ServicePoller p("kalvor.service");
  p.connect();
  const uint64_t start = static_cast<uint64_t>(std::time(nullptr));
  // Sets the time from which changes count, so the states below are given times relative to it.
  p.start(start);
  auto st = p.GetServiceState();
  EXPECT_EQ(st.active_state, "active");
  EXPECT_FALSE(p.poll_once());  // no change since the start

  // Both changes land before the next poll. Times are sent in microseconds with an odd remainder:
  // (start + 7) * 1000000 + 456 must come back as start + 7 whole seconds.
  ASSERT_EQ(bus.set_state("kalvor.service", "deactivating", (start + 5) * 1000000 + 123), 0);
  ASSERT_EQ(bus.set_state("kalvor.service", "failed", (start + 7) * 1000000 + 456), 0);
  auto ev = p.poll_once();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (Event{"kalvor.service", "state_changed", start + 7, {{"state", "failed"}}}));
  EXPECT_FALSE(p.poll_once());
  // A change from before the last seen time is not reported.
  ASSERT_EQ(bus.set_state("kalvor.service", "active", (start + 6) * 1000000), 0);
  // start + 6 is newer than the poller's start but older than the start + 7 already reported, so
  // the last reported change is what counts.
  EXPECT_FALSE(p.poll_once());

  ASSERT_EQ(bus.set_bad_timestamp("orchestrator.service"), 0);
  events::ServicePoller bad("orchestrator.service");
  bad.connect();
  // A failed state query ends in a log line and an empty result, not in an exception that reaches
  // the caller.
  EXPECT_FALSE(bad.poll_once());
  EXPECT_TRUE(log.has("Error during service status polling: Failed to get orchestrator.service service state: invalid timestamp"));
  events::ServicePoller missing("nosuch.service");
  missing.connect();
  EXPECT_FALSE(missing.poll_once());
  EXPECT_TRUE(log.has("Failed to get nosuch.service service state: "));
}

TEST(ServicePoller, RunsAsATaskUntilStopped) {
  AgentLog log;
  PrivateBus bus({"kalvor.service"});
  ASSERT_TRUE(bus.ready());
  Collector c;
  events::StopSignal stop;
  std::thread task([&] { events::PollService(c.queue, "kalvor.service", 100ms, stop); });
  // The 100ms interval is logged in whole seconds, hence 0. Waiting for this line makes sure the
  // task is running before the state changes.
  ASSERT_TRUE(kvtest::wait_until([&] { return log.has("Start polling kalvor.service with interval 0 seconds"); }));
  // A minute ahead, so the change is later than whatever start time the task took for itself.
  const uint64_t later = static_cast<uint64_t>(std::time(nullptr)) + 60;
  ASSERT_EQ(bus.set_state("kalvor.service", "reloading", later * 1000000), 0);
  EXPECT_TRUE(kvtest::wait_until([&] { return c.count() == 1; }));
  // The order matters: the poller is stopped and joined first, so nothing is still sending when
  // finish() closes the queue and the consumer ends.
  stop.close();
  task.join();
  c.finish();
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].properties.at("state"), "reloading");
  EXPECT_EQ(c.got[0].Timestamp, later);
}

TEST(ServicePoller, NoBusEndsThePoller) {
  AgentLog log;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/no-such-bus", 1);
  events::EventQueue q;
  events::StopSignal stop;
  // Runs on the test's own thread and stop is never closed, so returning at all is part of what is
  // checked.
  events::PollService(q, "kalvor.service", 100ms, stop);  // returns by itself
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_TRUE(log.has("Failed to init dbus connection: "));
}

TEST(IpPoller, DownThenAddressAtTheThirdPollThenLostAtTheTwentieth) {
  ASSERT_TRUE(kvtest::in_sandbox());
  AgentLog log;
  // A new veth link starts down, which gives polls 1 and 2 their "is down" result.
  ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p"), 0) << "needs the test's own network namespace";
  kvtest::TempDir dir;
  events::EventDB db(dir / "e.db");
  events::IpPoller p("eth0", db);
  std::vector<std::optional<Event>> results;
  for (int poll = 1; poll <= 40; ++poll) {
    if (poll == 3) {
      ASSERT_EQ(sh("ip link set eth0 up && ip addr add 192.0.2.10/24 dev eth0"), 0);
    }
    if (poll == 20) {
      ASSERT_EQ(sh("ip addr del 192.0.2.10/24 dev eth0"), 0);
    }
    // The link and address changes above are made before the poll of that number, so poll 3
    // already sees the address and poll 20 already misses it.
    results.push_back(p.poll_once());
  }
  // Turns indexes into poll numbers: results[2] is poll 3 and results[27] is poll 28.
  std::vector<int> at;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) at.push_back(static_cast<int>(i) + 1);
  }
  // Polls 1 and 2 used two of the ten grace polls; after the loss the remaining eight pass
  // before the loss is reported, at poll 28.
  ASSERT_EQ(at, (std::vector<int>{3, 28}));
  EXPECT_EQ(results[2]->properties, (events::Properties{{"ip", "192.0.2.10"}}));
  EXPECT_EQ(results[2]->Module, "system");
  EXPECT_EQ(results[2]->Name, "ip_address_changed");
  EXPECT_NEAR(static_cast<double>(results[2]->Timestamp), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_EQ(results[27]->properties.at("ip"), "");
  EXPECT_EQ(db.ReadDeviceInfo("ip"), "");
  EXPECT_TRUE(log.has("Interface eth0 is down"));
  EXPECT_TRUE(log.has("No IP address found for eth0"));

  // A restart remembers the stored address: the same address is no change.
  ASSERT_EQ(sh("ip addr add 192.0.2.11/24 dev eth0"), 0);
  db.StoreDeviceInfo("ip", "192.0.2.11");
  events::IpPoller again("eth0", db);
  EXPECT_FALSE(again.poll_once());
  // Down with an address: no address.
  ASSERT_EQ(sh("ip link set eth0 down"), 0);
  EXPECT_EQ(events::GetIPAddress("eth0"), "");
  EXPECT_EQ(events::GetIPAddress("nosuch0"), "");
  // Removes the peer as well, so the name eth0 is free again in this namespace.
  sh("ip link del eth0");
}

TEST(CoreDumps, OnlyCreationsInTheFolderItselfCount) {
  AgentLog log;
  kvtest::TempDir dir, outside;
  const std::string folder = dir / "core";
  ::mkdir(folder.c_str(), 0755);
  ::mkdir((folder + "/sub").c_str(), 0755);
  // Made outside the watched folder so that the rename below brings in a finished file, which
  // inotify reports as a move and not as a creation.
  kvtest::write_file(outside / "moved", "x");
  Collector c;
  events::StopSignal stop;
  std::thread task([&] { events::PollCoreDumps(stop, c.queue, folder, 100ms); });
  ASSERT_TRUE(kvtest::wait_until([&] { return log.has("Start real-time polling for core dump files in folder"); }));
  std::this_thread::sleep_for(200ms);  // the watch is in place
  // The two cases that must not count come before core.1234, so a wrong event for either would
  // normally be queued ahead of the right one.
  kvtest::write_file(folder + "/sub/core.inner", "x");
  ASSERT_EQ(::rename((outside / "moved").c_str(), (folder + "/moved").c_str()), 0);
  kvtest::write_file(folder + "/core.1234", "dump");
  ASSERT_TRUE(kvtest::wait_until([&] { return c.count() >= 1; }));
  // Leaves time for surplus events to arrive before the exact count is checked.
  std::this_thread::sleep_for(300ms);
  stop.close();
  task.join();
  c.finish();
  ASSERT_EQ(c.got.size(), 1u);
  struct stat st{};
  ::stat((folder + "/core.1234").c_str(), &st);
  // The event carries the file's modification time in whole seconds and its full path.
  EXPECT_EQ(c.got[0], (Event{"system", "core_dump_found", static_cast<uint64_t>(st.st_mtim.tv_sec),
                             {{"file", folder + "/core.1234"}}}));
}

TEST(CoreDumps, WaitsForTheFolderToAppear) {
  AgentLog log;
  kvtest::TempDir dir;
  const std::string folder = dir / "core";
  Collector c;
  events::StopSignal stop;
  std::thread task([&] { events::PollCoreDumps(stop, c.queue, folder, 50ms); });
  ASSERT_TRUE(kvtest::wait_until([&] { return log.has("Core dump folder " + folder + " does not exist. Waiting..."); }));
  ::mkdir(folder.c_str(), 0755);
  // Six poll intervals for the task to notice the folder and set its watch; a file created before
  // that would raise no creation event.
  std::this_thread::sleep_for(300ms);
  kvtest::write_file(folder + "/core.1", "dump");
  EXPECT_TRUE(kvtest::wait_until([&] { return c.count() == 1; }));
  stop.close();
  task.join();
  c.finish();
  EXPECT_EQ(c.got.size(), 1u);
  std::string text = log.text();
  // First and last match at the same position mean a single occurrence; the wait above has already
  // shown that there is one.
  EXPECT_EQ(text.find("does not exist"), text.rfind("does not exist")) << "logged once only";
}

class StubCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    // The stubs print a file each time they run, so a test changes a command's output by rewriting
    // that file and leaves the script alone.
    stub("ntpq", "cat \"" + (bin_ / "ntpq.out") + "\"");
    stub("last", "cat \"" + (bin_ / "last.out") + "\"");
    stub("df", "printf 'Filesystem\\n/dev/sda1\\n'");
    ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so later tests would otherwise still look in the stub
  // folder.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void stub(const std::string &name, const std::string &body) {
    kvtest::write_file(bin_ / name, "#!/bin/bash\n" + body + "\n", 0755);
  }
  // Takes Unix times and writes them as NTP seconds in hex, which count from 1900: 1700000000 +
  // 2208988800 = 3908988800, printed as e8fe6f80. The readable dates stay fixed, so the hex fields
  // are what vary between calls.
  void ntp(uint64_t reftime, uint64_t clock) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "associd=0 status=0615 leap_none, sync_ntp, 1 event, clock_sync,\n"
                  "reftime=%llx.5f3b2a10  Tue, Nov 14 2023 22:13:20.371,\nclock=%llx.1c2d3e4f  Tue, Nov 14 2023,\n",
                  static_cast<unsigned long long>(reftime + 2208988800ull),
                  static_cast<unsigned long long>(clock + 2208988800ull));
    kvtest::write_file(bin_ / "ntpq.out", buf);
  }
  kvtest::TempDir bin_;
  std::string old_path_;
};

TEST_F(StubCommands, NtpShiftOf90WithThreshold60GivesOneEventExactly60None) {
  AgentLog log;
  const uint64_t T = 1700000000;
  events::NtpPoller p(60, 10);
  ntp(T, T);
  // The first poll has no earlier reading to compare with, so it just records one.
  EXPECT_FALSE(p.poll_once());
  // The clock was T and the interval is 10, so T + 10 is expected; T + 100 is 90 too far, above
  // the threshold of 60. The event is dated T, from the earlier reading.
  ntp(T + 50, T + 10 + 90);
  auto ev = p.poll_once();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (Event{"system", "ntp_time_change", T, {{"time_shift", "90"}}}));
  // The reading that raised the event is the new base: T + 100 plus 10 gives T + 110, and T + 170
  // is exactly 60 off. The shift must exceed the threshold, so there is no event.
  ntp(T + 100, T + 110 + 60);
  EXPECT_FALSE(p.poll_once());
  EXPECT_TRUE(log.has("NTP time shift: 60, old reftime: " + std::to_string(T + 50)));
  kvtest::write_file(bin_ / "ntpq.out", "ntpq: read: Connection refused\n");
  EXPECT_FALSE(p.poll_once());
  EXPECT_TRUE(log.has("Error getting NTP timestamps: Unable to parse reftime"));
}

TEST_F(StubCommands, BootAndShutdownTimesAndBootPartition) {
  AgentLog log;
  // Newest entries come first, and the older reboot line checks that the first match is used.
  // 22:13:20 UTC is 1700000000, and the shutdown at 22:10:00 is 200 seconds earlier.
  kvtest::write_file(bin_ / "last.out",
                     "reboot   system boot  6.1.0-13-amd64   2023-11-14T22:13:20+00:00   still running\n"
                     "shutdown system down  6.1.0-13-amd64   2023-11-14T22:10:00+00:00 - 2023-11-14T22:13:20+00:00 (00:03)\n"
                     "reboot   system boot  6.1.0-13-amd64   2023-11-01T08:00:00+00:00 - 2023-11-14T22:10:00+00:00\n");
  auto boot = events::SystemBootEvent();
  ASSERT_TRUE(boot);
  // The partition is the second line of the df stub's output, after the heading.
  EXPECT_EQ(*boot, (Event{"system", "system_boot", 1700000000, {{"boot_partition", "/dev/sda1"}}}));
  auto down = events::SystemShutdownEvent();
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, (Event{"system", "system_shutdown", 1699999800, {}}));

  // No shutdown recorded yet: the conversion fails and the poller gives up.
  kvtest::write_file(bin_ / "last.out", "reboot   system boot  6.1.0-13-amd64   2023-11-14T22:13:20+00:00   still running\n");
  EXPECT_FALSE(events::SystemShutdownEvent());
  EXPECT_TRUE(log.has("Failed to convert timestamp"));
  Collector c;
  // The shutdown poller returns without an event because its conversion fails, so the one event
  // counted comes from the boot poller.
  events::PollSystemShutdown(c.queue);
  events::PollSystemBoot(c.queue);
  EXPECT_TRUE(kvtest::wait_until([&] { return c.count() == 1; }));
}

TEST(EventFilesTask, ValidFileSentExtraKeyDroppedBothDeleted) {
  AgentLog log;
  kvtest::TempDir dir;
  kvtest::write_file(dir / "1.json", R"({"module":"sync","event":"events_dropped","event_datetime":1700000000,"properties":{"count":"3"}})");
  // Differs from a valid file by the unknown key foo, which is enough for the whole event to be
  // dropped.
  kvtest::write_file(dir / "2.json", R"({"module":"sync","event":"x","event_datetime":1700000001,"foo":"bar"})");
  Collector c;
  events::StopSignal stop;
  std::thread task([&] { events::PollStorageSyncEvents(c.queue, dir.path(), 50ms, stop); });
  // Deletion shows that the task is done with a file, whether it was sent or dropped.
  ASSERT_TRUE(kvtest::wait_until([&] { return !kvtest::exists(dir / "1.json") && !kvtest::exists(dir / "2.json"); }));
  // Two poll intervals more, so that an event wrongly made from 2.json would show up in the count.
  std::this_thread::sleep_for(100ms);
  stop.close();
  task.join();
  c.finish();
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0], (Event{"sync", "events_dropped", 1700000000, {{"count", "3"}}}));
}
