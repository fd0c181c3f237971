// The agent's pollers. Each periodic poller is a small object whose poll_once() does one round
// (tests drive it against the real mechanism), plus a Poll... routine that runs it as a task:
// sleep one interval, poll, hand a found event to the queue, until the stop signal closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "event.hpp"
#include "eventdb.hpp"

struct sd_bus;

namespace events {

using Interval = std::chrono::milliseconds;

inline constexpr const char *kCoreDumpFolder = "/kalvor/.core";
inline constexpr const char *kEventFileFolder = "/kalvor/.reporting";
inline constexpr const char *kUpdateStatusFile = "/orchestrator/.update_status.json";
inline constexpr const char *kWatchedInterface = "eth0";

class PollError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A periodic task cannot run with a zero interval: logs why and returns false.
bool interval_usable(Interval interval, const char *task);

// Seconds for log lines and clock arithmetic.
inline uint64_t seconds_of(Interval i) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(i).count()); }

// --- boot and shutdown (one shot) ---
uint64_t parse_timestamp(const std::string &output);  // throws PollError("Failed to convert timestamp ...")
std::optional<Event> SystemBootEvent();
std::optional<Event> SystemShutdownEvent();
void PollSystemBoot(EventQueue &queue);
void PollSystemShutdown(EventQueue &queue);

// --- unit state over the system bus ---
struct ServiceState {
  std::string active_state;
  uint64_t changed = 0;  // seconds
};
class ServicePoller {
 public:
  explicit ServicePoller(std::string unit);
  ~ServicePoller();
  ServicePoller(const ServicePoller &) = delete;
  ServicePoller &operator=(const ServicePoller &) = delete;
  // Throws PollError("Failed to init dbus connection: ...").
  void connect();
  // Throws PollError("Failed to get <unit> service state: ...").
  ServiceState GetServiceState();
  // Starts the "last seen" time at `since` (seconds).
  void start(uint64_t since) { last_seen_ = since; }
  // An event when the unit changed state since the last seen time; query errors are logged.
  std::optional<Event> poll_once();

 private:
  std::string unit_;
  sd_bus *bus_ = nullptr;
  uint64_t last_seen_ = 0;
};
void PollService(EventQueue &queue, const std::string &unit, Interval interval, const StopSignal &stop);

// --- package updates ---
struct UpdateStatus {
  std::string status, version, component;
  uint64_t timestamp = 0;
};
inline constexpr size_t kMaxUpdateStatusBytes = 64 * 1024;  // the file holds four short values
// Nothing when the file does not exist; throws PollError when it is unreadable, not a regular
// file, larger than kMaxUpdateStatusBytes or invalid.
std::optional<UpdateStatus> GetUpdateStatus(const std::string &path = kUpdateStatusFile);
class UpdatesPoller {
 public:
  explicit UpdatesPoller(std::string path = kUpdateStatusFile, uint64_t since = 0) : path_(std::move(path)), last_(since) {}
  std::optional<Event> poll_once();

 private:
  std::string path_;
  uint64_t last_;
};
void PollUpdates(EventQueue &queue, Interval interval, const StopSignal &stop,
                 const std::string &path = kUpdateStatusFile);

// --- core dumps (inotify, creations only) ---
uint64_t GetModTimestamp(const std::string &path);  // throws PollError
void PollCoreDumps(const StopSignal &stop, EventQueue &queue, const std::string &folder = kCoreDumpFolder,
                   Interval folder_check = std::chrono::seconds(5));

// --- IPv4 address of one interface ---
// First IPv4 address of the interface when it is present and up, else empty text.
std::string GetIPAddress(const std::string &interface);
class IpPoller {
 public:
  IpPoller(std::string interface, EventDB &db);
  std::optional<Event> poll_once();

 private:
  std::string interface_;
  EventDB &db_;
  std::string last_;
  int grace_ = 10;
};
void PollIPAddressChange(EventQueue &queue, const std::string &interface, EventDB &db, Interval interval,
                         const StopSignal &stop);

// --- NTP clock shifts ---
struct NtpTimes {
  uint64_t reftime = 0, clock = 0;  // seconds since the epoch
};
NtpTimes parse_ntpq(const std::string &output);  // throws PollError("Unable to parse <key>")
NtpTimes getNTPTimestamps();                     // runs "ntpq -c rv"
class NtpPoller {
 public:
  NtpPoller(uint64_t threshold, uint64_t interval_seconds) : threshold_(threshold), interval_(interval_seconds) {}
  std::optional<Event> poll_once();
  // The same round with times already read (or a failure to read them).
  std::optional<Event> apply(const std::optional<NtpTimes> &times);

 private:
  uint64_t threshold_, interval_;
  uint64_t last_ref_ = 0, expected_ = 0;
  bool seen_ = false;
};
void PollNTPTimeShift(const StopSignal &stop, EventQueue &queue, uint64_t threshold, Interval interval);

// --- event files written by the synchronisation service ---
// Limits no real event reaches: larger files and longer texts are refused, unread or unstored.
inline constexpr size_t kMaxEventFileBytes = 1024 * 1024;
inline constexpr size_t kMaxEventTextBytes = 64 * 1024;  // module, name, each property name and value
Event ReadEvent(const std::string &json);  // throws PollError; unknown keys are rejected
// A regular file of at most kMaxEventFileBytes, opened without following a link or blocking.
Event ReadEventFile(const std::string &path);
// One pass over the folder in name order: a regular file is decoded and handed to `send`, and
// deleted unless `send` returns false (not stored: that file and the rest stay for the next
// pass); an unusable file is deleted; anything else is removed without being opened.
void ScanEventFiles(const std::string &folder, const std::function<bool(Event)> &send);
void PollStorageSyncEvents(EventQueue &queue, const std::string &folder, Interval interval, const StopSignal &stop);

}  // namespace events
