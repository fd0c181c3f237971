// Clock shifts beyond the expected advance while the NTP daemon took a new reference time.
#include <cerrno>
#include <cstdlib>
#include <regex>

#include <spdlog/spdlog.h>

#include "pollers.hpp"
#include "shell.hpp"

namespace events {

namespace {
// Compares the clock reported by ntpq with the value expected from the previous round and raises
// an event when it jumped. PollNTPTimeShift drives NtpPoller, whose poll_once runs the command,
// parses both times into Unix seconds and passes them to apply. A failed reading reaches apply
// too, as an empty optional, so the expectation keeps advancing.
constexpr uint64_t kNtpEpochOffset = 2208988800ull;  // 1900-01-01 to 1970-01-01

uint64_t find_ntp_time(const std::string &output, const char *key) {
  static const std::regex ref_re("reftime=(\\w+)"), clock_re("clock=(\\w+)");
  const std::regex &re = std::string(key) == "reftime" ? ref_re : clock_re;
  std::smatch m;
  // The match stops at the first character that is not a letter, digit or underscore, so a
  // fraction after a dot is left out.
  if (!std::regex_search(output, m, re)) {
    spdlog::debug("NTP stats: {}", output);
    throw PollError(std::string("Unable to parse ") + key);
  }
  std::string hex = m[1].str();
  char *end = nullptr;
  errno = 0;
  uint64_t v = std::strtoull(hex.c_str(), &end, 16);
  // The pattern also admits letters beyond f, where strtoull stops early and leaves end short of
  // the terminator. More than 64 bits of value sets ERANGE.
  if (hex.empty() || *end != '\0' || errno == ERANGE || hex[0] == '-' || hex[0] == '+') {
    throw PollError("strconv.ParseUint: parsing \"" + hex + "\": invalid syntax");
  }
  // For example, 83aa7ebc is 2208988860, which becomes 60 seconds after the Unix epoch.
  return v - kNtpEpochOffset;
}
}  // namespace

NtpTimes parse_ntpq(const std::string &output) {
  NtpTimes t;
  t.reftime = find_ntp_time(output, "reftime");
  t.clock = find_ntp_time(output, "clock");
  return t;
}

NtpTimes getNTPTimestamps() {
  std::string out;
  try {
    out = RunShell("ntpq -c rv");
  } catch (const ShellError &e) {
    throw PollError(e.what());
  }
  return parse_ntpq(out);
}

std::optional<Event> NtpPoller::poll_once() {
  try {
    return apply(getNTPTimestamps());
  } catch (const PollError &e) {
    spdlog::error("Error getting NTP timestamps: {}", e.what());
    return apply(std::nullopt);
  }
}

std::optional<Event> NtpPoller::apply(const std::optional<NtpTimes> &times) {
  if (!times) {
    // The missed round still took one interval. Zero means no clock was read yet, so there is
    // nothing to advance.
    if (expected_ != 0) expected_ += interval_;
    return std::nullopt;
  }
  // The first reading is its own baseline, which makes its shift zero.
  if (!seen_) {
    seen_ = true;
    last_ref_ = times->reftime;
    expected_ = times->clock;
  }
  std::optional<Event> ev;
  if (times->clock != expected_) {
    int64_t shift = static_cast<int64_t>(times->clock - expected_);
    spdlog::debug("NTP time shift: {}, old reftime: {}, new reftime: {}", shift, last_ref_, times->reftime);
    // In unsigned arithmetic: the daemon's numbers can be anything, and -INT64_MIN overflows.
    uint64_t magnitude = shift < 0 ? 0 - static_cast<uint64_t>(shift) : static_cast<uint64_t>(shift);
    // Both conditions are needed. With interval 10 and threshold 60, a clock of 1000 sets 1010 as
    // expected; a reading of 1075 gives a shift of 65 and an event if reftime also changed.
    if (times->reftime != last_ref_ && magnitude > threshold_) {
      // The event is stamped with the old reference time, so it must be built before last_ref_ is
      // replaced.
      ev = Event{"system", "ntp_time_change", last_ref_, {{"time_shift", std::to_string(shift)}}};
      last_ref_ = times->reftime;
    }
  }
  // Based on the clock just read, so small differences do not add up over rounds: reading 1012
  // where 1010 was expected makes 1022 the next expectation.
  expected_ = times->clock + interval_;
  return ev;
}

void PollNTPTimeShift(const StopSignal &stop, EventQueue &queue, uint64_t threshold, Interval interval) {
  if (!interval_usable(interval, "the NTP time shift poller")) return;
  NtpPoller poller(threshold, seconds_of(interval));
  spdlog::info("Start polling NTP time shifts with interval {} seconds and time shift threshold {} seconds",
               seconds_of(interval), threshold);
  while (!stop.wait_for(interval)) {
    if (auto ev = poller.poll_once()) {
      if (!queue.send(std::move(*ev))) return;
    }
  }
}

}  // namespace events
