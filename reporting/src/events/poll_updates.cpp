// Update status written by the orchestrator: a later "timestamp" marks a new status.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bounded_file.hpp"
#include "pollers.hpp"

namespace events {

// Reads a JSON status file and turns each status with a newer timestamp into an event. PollUpdates
// repeats UpdatesPoller::poll_once, which calls GetUpdateStatus and compares the result with the
// last timestamp reported. A missing file means nothing to report, while an unreadable or invalid
// one throws PollError, which is logged before the next round tries again.
std::optional<UpdateStatus> GetUpdateStatus(const std::string &path) {
  std::string content;
  try {
    // Written by another program: a FIFO or a runaway file must not stall or bloat the poller.
    content = files::ReadRegularFile(path, kMaxUpdateStatusBytes, files::Links::Follow);
  } catch (const files::FileError &e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw PollError(path + ": " + e.what());
  }
  // With exceptions turned off, bad JSON comes back as a discarded value and is tested on the next
  // line.
  nlohmann::json j = nlohmann::json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw PollError("invalid update status in " + path);
  UpdateStatus u;
  auto text = [&](const char *key, std::string &out) {
    // An absent or null key keeps the empty default; only a value of another type is an error.
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_string()) throw PollError(std::string("invalid \"") + key + "\" in " + path);
    out = j[key].get<std::string>();
  };
  text("status", u.status);
  text("version", u.version);
  text("component", u.component);
  if (j.contains("timestamp") && !j["timestamp"].is_null()) {
    // Negative and fractional numbers are refused. Without a timestamp the field stays 0, which
    // poll_once never treats as new.
    if (!j["timestamp"].is_number_unsigned()) throw PollError("invalid \"timestamp\" in " + path);
    u.timestamp = j["timestamp"].get<uint64_t>();
  }
  return u;
}

std::optional<Event> UpdatesPoller::poll_once() {
  std::optional<UpdateStatus> u;
  try {
    u = GetUpdateStatus(path_);
  } catch (const PollError &e) {
    spdlog::error("Error during update status polling: {}", e.what());
    return std::nullopt;
  }
  // With last_ at 100, a status stamped 100 is ignored and one stamped 101 is reported.
  if (!u || u->timestamp <= last_) return std::nullopt;
  last_ = u->timestamp;
  // The component takes the module's place and the status becomes the event name.
  Event ev{u->component, u->status, u->timestamp, {}};
  if (!u->version.empty()) ev.properties["version"] = u->version;
  return ev;
}

void PollUpdates(EventQueue &queue, Interval interval, const StopSignal &stop, const std::string &path) {
  if (!interval_usable(interval, "the package update poller")) return;
  // Starting from the current time leaves out a status written before the poller started.
  UpdatesPoller poller(path, static_cast<uint64_t>(std::time(nullptr)));
  spdlog::info("Start polling package updates with interval {} seconds", seconds_of(interval));
  // The first poll runs at once, before any wait.
  do {
    if (auto ev = poller.poll_once()) {
      if (!queue.send(std::move(*ev))) return;
    }
  } while (!stop.wait_for(interval));
}

}  // namespace events
