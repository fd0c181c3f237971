// Event files dropped by the synchronisation service: one JSON event per file, every file
// deleted once it was looked at.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "pollers.hpp"

namespace events {

Event ReadEvent(const std::string &json) {
  // Only the first JSON value counts: stream extraction stops after it.
  std::istringstream in(json);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception &e) {
    throw PollError(e.what());
  }
  auto fail = [](const std::string &why) { return PollError(why); };
  if (j.is_null()) return Event{};
  if (!j.is_object()) throw fail("event is not a JSON object");
  Event ev;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string &key = it.key();
    const nlohmann::json &v = it.value();
    if (key == "module" || key == "event") {
      if (v.is_null()) continue;
      if (!v.is_string()) throw fail("json: cannot unmarshal into field " + key);
      (key == "module" ? ev.Module : ev.Name) = v.get<std::string>();
    } else if (key == "event_datetime") {
      if (v.is_null()) continue;
      if (!v.is_number_unsigned()) throw fail("json: cannot unmarshal into field event_datetime");
      ev.Timestamp = v.get<uint64_t>();
    } else if (key == "properties") {
      if (v.is_null()) continue;
      if (!v.is_object()) throw fail("json: cannot unmarshal into field properties");
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (!p.value().is_string()) throw fail("json: cannot unmarshal into field properties");
        ev.properties[p.key()] = p.value().get<std::string>();
      }
    } else {
      throw fail("json: unknown field \"" + key + "\"");
    }
  }
  return ev;
}

Event ReadEventFile(const std::string &path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw PollError("stat " + path + ": " + std::strerror(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PollError("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw PollError("read " + path + ": " + std::strerror(errno));
  try {
    return ReadEvent(ss.str());
  } catch (const PollError &e) {
    spdlog::error("Failed to unmarshal json data: {}", e.what());
    throw;
  }
}

void ScanEventFiles(const std::string &folder, const std::function<bool(Event)> &send) {
  DIR *d = ::opendir(folder.c_str());
  if (!d) {
    spdlog::error("Failed to get the event files: open {}: {}", folder, std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    bool delivered = true;
    try {
      delivered = send(ReadEventFile(path));
    } catch (const PollError &e) {
      spdlog::error("Failed to read event file {}: {}", path, e.what());
    }
    // An event the queue refused (agent stopping) stays for the next start.
    if (!delivered) return;
    if (::remove(path.c_str()) != 0) spdlog::error("Failed to remove event file {}: {}", path, std::strerror(errno));
  }
}

void PollStorageSyncEvents(EventQueue &queue, const std::string &folder, Interval interval, const StopSignal &stop) {
  if (!interval_usable(interval, "the event file poller")) return;
  spdlog::info("Start polling Dravolen events with interval {} seconds", seconds_of(interval));
  bool open = true;
  while (open && !stop.wait_for(interval)) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) continue;
    ScanEventFiles(folder, [&](Event ev) { return open = queue.send(std::move(ev)); });
  }
}

}  // namespace events
