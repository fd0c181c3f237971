// Boot and shutdown times from the login records, checked once at start.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "pollers.hpp"
#include "shell.hpp"

namespace events {

namespace {
// Finds the latest boot and shutdown times by running shell pipelines over the output of last, and
// sends each as one event. PollSystemBoot and PollSystemShutdown run once: they build the event,
// queue it and return, and any failure is logged and yields no event. As last lists the newest
// records first, grep -m1 picks the most recent one, and date turns its time into Unix seconds for
// parse_timestamp. The interval check shared by the periodic pollers is also here.
constexpr const char *kBootCmd =
    "last -x --time-format iso | grep -m1 reboot | tr -s ' ' | cut -d' ' -f5 | xargs -I{} date --date={} +'%s'";
constexpr const char *kShutdownCmd =
    "last -x --time-format iso | grep -m1 shutdown | tr -s ' ' | cut -d' ' -f5 | xargs -I{} date --date={} +'%s'";
constexpr const char *kBootPartitionCmd = "df /boot --output=source | tail -n +2";

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // Text made only of whitespace ends with b equal to e and gives an empty string.
  return s.substr(b, e - b);
}
}  // namespace

bool interval_usable(Interval interval, const char *task) {
  // The count is in milliseconds, so 500 ms is accepted although seconds_of shows it as 0.
  if (interval.count() > 0) return true;
  spdlog::error("Not starting {}: its interval is 0 seconds (missing or zero in the configuration)", task);
  return false;
}

uint64_t parse_timestamp(const std::string &output) {
  std::string text = trim(output);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Longer text is refused here; a
  // 20-digit number above that limit is caught by ERANGE below.
  bool ok = !text.empty() && text.size() <= 20;
  // Digits only, because strtoull would accept a sign and wrap a negative number into a huge one.
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  errno = 0;
  uint64_t v = ok ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!ok || errno == ERANGE) {
    throw PollError("Failed to convert timestamp " + text + ": strconv.ParseUint: parsing \"" + text +
                    "\": invalid syntax");
  }
  return v;
}

std::optional<Event> SystemBootEvent() {
  std::string out;
  try {
    out = RunShell(kBootCmd);
  } catch (const ShellError &e) {
    spdlog::error("Failed to get system boot time: {}", e.what());
    return std::nullopt;
  }
  Event ev{"system", "system_boot", 0, {}};
  try {
    ev.Timestamp = parse_timestamp(out);
  } catch (const PollError &e) {
    spdlog::error("Failed to get system boot time: {}", e.what());
    return std::nullopt;
  }
  try {
    // The command's output ends with a newline, which trim removes from the device name.
    ev.properties["boot_partition"] = trim(RunShell(kBootPartitionCmd));
  } catch (const ShellError &e) {
    spdlog::error("Failed to get boot partition: {}", e.what());
    // The boot event is not sent without its partition, even though the time was already found.
    return std::nullopt;
  }
  return ev;
}

std::optional<Event> SystemShutdownEvent() {
  std::string out;
  try {
    out = RunShell(kShutdownCmd);
  } catch (const ShellError &e) {
    spdlog::error("Failed to get system shutdown time: {}", e.what());
    return std::nullopt;
  }
  try {
    // parse_timestamp may throw while the event is being built, so empty or malformed output ends
    // in the handler below.
    return Event{"system", "system_shutdown", parse_timestamp(out), {}};
  } catch (const PollError &e) {
    spdlog::error("{}", e.what());
    return std::nullopt;
  }
}

void PollSystemBoot(EventQueue &queue) {
  if (auto ev = SystemBootEvent()) queue.send(std::move(*ev));
}

void PollSystemShutdown(EventQueue &queue) {
  if (auto ev = SystemShutdownEvent()) queue.send(std::move(*ev));
}

}  // namespace events
