#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "pollers.hpp"
#include "reporter.hpp"
#include "test_env.hpp"

using events::NtpTimes;

namespace {
constexpr uint64_t kNtpOffset = 2208988800ull;
std::string ntp_hex(uint64_t unix_seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(unix_seconds + kNtpOffset));
  return buf;
}
}  // namespace

TEST(NtpPoller, ParsesReftimeAndClockFromNtpqOutput) {
  std::string out = "associd=0 status=0615 leap_none, sync_ntp, 1 event, clock_sync,\n"
                    "version=\"ntpd 4.2.8p15@1.3728-o\", processor=\"x86_64\",\n"
                    "refid=203.0.113.5,\nreftime=" + ntp_hex(1700000000) + ".5f3b2a10  Tue, Nov 14 2023 22:13:20.371,\n"
                    "clock=" + ntp_hex(1700000123) + ".1c2d3e4f  Tue, Nov 14 2023 22:15:23.110, peer=1234, tc=10\n";
  NtpTimes t = events::parse_ntpq(out);
  EXPECT_EQ(t.reftime, 1700000000u);
  EXPECT_EQ(t.clock, 1700000123u);
  AgentLog log;
  try {
    events::parse_ntpq("reftime=e9a1b2c3.0\n");
    FAIL();
  } catch (const events::PollError &e) {
    EXPECT_STREQ(e.what(), "Unable to parse clock");
  }
  EXPECT_TRUE(log.has("NTP stats: "));
}

TEST(NtpPoller, ReportsShiftsBeyondTheThresholdOnlyWithANewReferenceTime) {
  const uint64_t T = 1700000000;
  events::NtpPoller p(60, 10);
  EXPECT_FALSE(p.apply(NtpTimes{T, T + 5}));  // first success: the baseline
  // Clock advanced exactly one interval: no shift.
  EXPECT_FALSE(p.apply(NtpTimes{T, T + 15}));
  // 90 s ahead while the reference time changed: one event at the old reference time.
  auto ev = p.apply(NtpTimes{T + 100, T + 25 + 90});
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (events::Event{"system", "ntp_time_change", T, {{"time_shift", "90"}}}));
  // Exactly the threshold: nothing.
  EXPECT_FALSE(p.apply(NtpTimes{T + 200, T + 125 + 60}));
  // Beyond it but with the same reference time as the last event's: nothing.
  EXPECT_FALSE(p.apply(NtpTimes{T + 100, T + 195 + 300}));
  // Backwards counts too.
  ev = p.apply(NtpTimes{T + 300, T + 505 - 61});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->properties.at("time_shift"), "-61");
  EXPECT_EQ(ev->Timestamp, T + 100);
  // A failed read still advances the expected clock by one interval.
  EXPECT_FALSE(p.apply(std::nullopt));
  EXPECT_FALSE(p.apply(NtpTimes{T + 300, T + 444 + 10 + 10}));
  // Daemon output as far off as 64 bits allow: a shift, not an overflow.
  events::NtpPoller far(60, 10);
  EXPECT_FALSE(far.apply(NtpTimes{T, 0}));
  ev = far.apply(NtpTimes{T + 1, 10 + (1ull << 63)});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->properties.at("time_shift"), "-9223372036854775808");
}

TEST(UpdatesPoller, ALaterTimestampGivesExactlyOneEvent) {
  AgentLog log;
  kvtest::TempDir dir;
  const std::string file = dir / "update_status.json";
  events::UpdatesPoller p(file, 1000);
  EXPECT_FALSE(p.poll_once());  // no file yet
  kvtest::write_file(file, R"({"status":"installing","version":"3.1","component":"zrt","timestamp":1000,"x":1})");
  EXPECT_FALSE(p.poll_once());  // equal to the last event time
  kvtest::write_file(file, R"({"status":"installed","version":"3.1","component":"zrt","timestamp":1001})");
  auto ev = p.poll_once();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (events::Event{"zrt", "installed", 1001, {{"version", "3.1"}}}));
  EXPECT_FALSE(p.poll_once());
  kvtest::write_file(file, R"({"status":"failed","version":"","component":"zrt","timestamp":1002})");
  ev = p.poll_once();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->properties.empty());
  kvtest::write_file(file, "{broken");
  EXPECT_FALSE(p.poll_once());
  EXPECT_TRUE(log.has("Error during update status polling: "));
}

// The orchestrator's file is read like the event files: never blocking, never whole when huge.
TEST(UpdatesPoller, AFifoOrAHugeFileIsAnErrorNotAStall) {
  AgentLog log;
  kvtest::TempDir dir;
  const std::string file = dir / "update_status.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  events::UpdatesPoller p(file, 0);
  auto round = std::async(std::launch::async, [&] { return p.poll_once(); });
  if (round.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(file.c_str(), O_RDWR | O_NONBLOCK));  // lets the blocked open return
    ADD_FAILURE() << "the poller blocked on the FIFO";
  }
  EXPECT_FALSE(round.get());
  EXPECT_TRUE(log.has("not a regular file (fifo)"));
  ::unlink(file.c_str());
  kvtest::write_file(file, R"({"status":"installed","component":"zrt","timestamp":5,"pad":")" +
                               std::string(100 * 1024, ' ') + "\"}");
  EXPECT_FALSE(p.poll_once());
  EXPECT_TRUE(log.has("over the limit of 65536"));
}

TEST(Pollers, ZeroIntervalsAreRefusedWithALogLine) {
  AgentLog log;
  events::EventQueue queue;
  events::StopSignal stop;
  kvtest::TempDir dir;
  events::EventDB db(dir / "e.db");
  // Each returns at once instead of spinning.
  events::PollUpdates(queue, events::Interval(0), stop, dir / "none");
  events::PollNTPTimeShift(stop, queue, 60, events::Interval(0));
  events::PollIPAddressChange(queue, "eth0", db, events::Interval(0), stop);
  events::PollStorageSyncEvents(queue, dir.path(), events::Interval(0), stop);
  events::PollService(queue, "kalvor.service", events::Interval(0), stop);
  events::ReportEvents(stop, db, events::Interval(0));
  std::string text = log.text();
  for (const char *task : {"the package update poller", "the NTP time shift poller", "the IP address poller",
                           "the event file poller", "the state poller of kalvor.service", "the events reporter"}) {
    EXPECT_NE(text.find(std::string("Not starting ") + task + ": its interval is 0 seconds"), std::string::npos)
        << task;
  }
}
