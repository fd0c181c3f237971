// Event files dropped by the synchronisation service: one JSON event per file. Each entry is
// looked at without trusting it (no links followed, no FIFO opened, bounded sizes) and deleted
// once its event is stored or it was found unusable.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bounded_file.hpp"
#include "logfmt.hpp"
#include "pollers.hpp"

namespace events {

namespace {

// A key or value past the limit refuses the whole event: cutting it would store something the
// writer never said.
void check_length(const std::string &what, size_t size) {
  if (size > kMaxEventTextBytes)
    throw PollError(what + " is " + std::to_string(size) + " bytes, over the limit of " +
                    std::to_string(kMaxEventTextBytes));
}

// Names from the file, shown short (the line is escaped by the logger).
std::string shown(const std::string &key) { return "\"" + logger::clip(key, 64) + "\""; }

}  // namespace

Event ReadEvent(const std::string &json) {
  // Only the first JSON value counts: stream extraction stops after it.
  std::istringstream in(json);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception &e) {
    // The parser's own message quotes what it last read: only say where.
    const auto *pe = dynamic_cast<const nlohmann::json::parse_error *>(&e);
    throw PollError(pe ? "invalid JSON at byte " + std::to_string(pe->byte) : std::string("invalid JSON"));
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
      std::string &field = key == "module" ? ev.Module : ev.Name;
      field = v.get<std::string>();
      check_length("field " + key, field.size());
    } else if (key == "event_datetime") {
      if (v.is_null()) continue;
      if (!v.is_number_unsigned()) throw fail("json: cannot unmarshal into field event_datetime");
      ev.Timestamp = v.get<uint64_t>();
    } else if (key == "properties") {
      if (v.is_null()) continue;
      if (!v.is_object()) throw fail("json: cannot unmarshal into field properties");
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (!p.value().is_string()) throw fail("json: cannot unmarshal into field properties");
        check_length("a property name", p.key().size());
        const std::string &value = p.value().get_ref<const std::string &>();
        check_length("property " + shown(p.key()), value.size());
        ev.properties[p.key()] = value;
      }
    } else {
      throw fail("json: unknown field " + shown(key));
    }
  }
  return ev;
}

namespace {
Event decode(const std::string &text) {
  try {
    return ReadEvent(text);
  } catch (const PollError &e) {
    spdlog::error("Failed to unmarshal json data: {}", e.what());
    throw;
  }
}
}  // namespace

Event ReadEventFile(const std::string &path) {
  try {
    return decode(files::ReadRegularFile(path, kMaxEventFileBytes, files::Links::Refuse));
  } catch (const files::FileError &e) {
    throw PollError(e.what());
  }
}

namespace {

struct Dir {
  DIR *d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// Looks at one entry without following it. Only a regular file is read; anything else is
// neither opened nor kept. Returns false when the entry must stay (the event was not stored).
bool take_entry(int dirfd, const std::string &name, const std::string &path, const std::function<bool(Event)> &send) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) spdlog::error("Failed to read event file {}: stat: {}", path, std::strerror(errno));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    spdlog::error("Removing event file {}: not a regular file ({})", path, files::file_kind(st.st_mode));
    if (::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      spdlog::error("Failed to remove event file {}: {}", path, std::strerror(errno));
    return true;
  }
  bool stored = true;
  try {
    stored = send(decode(files::ReadRegularFile(name, kMaxEventFileBytes, files::Links::Refuse, dirfd)));
  } catch (const files::FileError &e) {
    spdlog::error("Failed to read event file {}: {}", path, e.what());
  } catch (const PollError &e) {
    spdlog::error("Failed to read event file {}: {}", path, e.what());
  }
  if (!stored) return false;
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    spdlog::error("Failed to remove event file {}: {}", path, std::strerror(errno));
  return true;
}

}  // namespace

void ScanEventFiles(const std::string &folder, const std::function<bool(Event)> &send) {
  Dir dir{::opendir(folder.c_str())};
  if (!dir.d) {
    spdlog::error("Failed to get the event files: open {}: {}", folder, std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir.d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    // An event not stored (agent stopping, database failing) stays with the rest for later,
    // in order.
    if (!take_entry(::dirfd(dir.d), name, folder + "/" + name, send)) return;
  }
}

void PollStorageSyncEvents(EventQueue &queue, const std::string &folder, Interval interval, const StopSignal &stop) {
  if (!interval_usable(interval, "the event file poller")) return;
  spdlog::info("Start polling Dravolen events with interval {} seconds", seconds_of(interval));
  bool open = true;
  while (open && !stop.wait_for(interval)) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) continue;
    ScanEventFiles(folder, [&](Event ev) {
      Delivery d = queue.deliver(std::move(ev));
      open = d != Delivery::Closed;
      return d == Delivery::Stored;
    });
  }
}

}  // namespace events
