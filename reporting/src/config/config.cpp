/*
 * Turns the YAML file into a Config and back, and chooses between the file and the built-in
 * document at start-up. GetConfig reads the text, then runs Parse and Validate on it; if either
 * step or the read fails, it parses kDefaultDocument instead. Only a file that does not exist
 * leads on to Save, which writes the text made by Serialize. Problems with the content or with
 * saving travel as ConfigError, those with reading as FileError.
 */
#include "config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "bounded_file.hpp"

namespace config {

const char *const kDefaultDocument = R"(db:
  events: /var/lib/kalvor-reporting/device_events.db
report:
  interval: 900
poll:
  services: [kalvor.service, orchestrator.service]
  interval: 10
  ntp_threshold: 60
log:
  level: Info
)";

namespace {

// Leaves `out` untouched when the key is absent or null, so the zero or empty value of a fresh
// Config remains. T may also be a vector, as for the service list. A value of the wrong type makes
// as<T>() throw a YAML exception, which Parse converts.
template <typename T>
void read_scalar(const YAML::Node &parent, const char *key, T &out) {
  if (!parent.IsMap()) return;
  YAML::Node n = parent[key];
  if (n && !n.IsNull()) out = n.as<T>();
}

// A section that is absent or has no content ("poll:" alone) counts as not set, while a scalar or
// a list in its place is an error. An absent key yields an invalid node, whose type cannot be
// asked for without an exception, so a plain null node is returned for read_scalar to test with
// IsMap.
const YAML::Node section(const YAML::Node &root, const char *key) {
  if (!root.IsMap()) return YAML::Node();
  YAML::Node n = root[key];
  if (n && !n.IsNull() && !n.IsMap()) throw ConfigError(std::string("section ") + key + " is not a mapping");
  return n ? n : YAML::Node();
}

}  // namespace

// Built-in defaults are not merged in here: a document holding only the log level gives a report
// interval of 0, not 900. An empty document is accepted in the same way and gives a Config with
// nothing set.
Config Parse(const std::string &yaml) {
  Config cfg;
  try {
    YAML::Node root = YAML::Load(yaml);
    if (root.IsNull()) return cfg;
    if (!root.IsMap()) throw ConfigError("document is not a mapping");
    read_scalar(section(root, "db"), "events", cfg.db.Events);
    read_scalar(section(root, "report"), "interval", cfg.report.Interval);
    YAML::Node poll = section(root, "poll");
    read_scalar(poll, "services", cfg.poll.Services);
    read_scalar(poll, "interval", cfg.poll.Interval);
    read_scalar(poll, "ntp_threshold", cfg.poll.NTPThreshold);
    read_scalar(section(root, "log"), "level", cfg.log.Level);
  } catch (const YAML::Exception &e) {
    throw ConfigError(e.what());
  }
  return cfg;
}

std::string Serialize(const Config &cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "db" << YAML::Value << YAML::BeginMap << YAML::Key << "events" << YAML::Value << cfg.db.Events
      << YAML::EndMap;
  out << YAML::Key << "report" << YAML::Value << YAML::BeginMap << YAML::Key << "interval" << YAML::Value
      << cfg.report.Interval << YAML::EndMap;
  out << YAML::Key << "poll" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "services" << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const auto &s : cfg.poll.Services) out << s;
  out << YAML::EndSeq;
  out << YAML::Key << "interval" << YAML::Value << cfg.poll.Interval;
  out << YAML::Key << "ntp_threshold" << YAML::Value << cfg.poll.NTPThreshold;
  out << YAML::EndMap;
  out << YAML::Key << "log" << YAML::Value << YAML::BeginMap << YAML::Key << "level" << YAML::Value << cfg.log.Level
      << YAML::EndMap;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

void Save(const Config &cfg, const std::string &path, bool replace) {
  auto fail = [](const std::string &why) { return ConfigError("Failed to save config: " + why); };
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, and stat on an empty string would fail with ENOENT, so
  // the current directory is named explicitly.
  if (dir.empty()) dir = ".";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    // Other stat errors are not handled here; they show up when the temporary file is opened
    // below.
    if (errno == EACCES) throw fail("stat " + dir + ": " + std::strerror(errno));
    if (errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) throw fail("mkdir " + dir + ": " + ec.message());
      ::chmod(dir.c_str(), 0751);
    }
  }
  std::string text = Serialize(cfg);
  // Written beside the target and renamed over it, so a crash never leaves half a file.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0751);
  if (fd < 0) throw fail("open " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, since either may overwrite errno and the message would then
      // give the wrong cause.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw fail("write " + tmp + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0751);
  // Without `replace`, a file that appeared meanwhile wins over the one written here.
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  // The order matters: the data is flushed before the rename gives it the real name, or a crash
  // could leave that name on incomplete content. With RENAME_NOREPLACE an existing target makes
  // the last call fail with EEXIST, which is reported like any other failure.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail("write " + path + ": " + std::strerror(err));
  }
}

void Validate(const Config &cfg) {
  // Zero is what a missing key gives: the task that needs it is not started. Anything else must
  // fit the clock arithmetic and the purpose, so a mistyped value is refused rather than wrapped.
  auto check = [](const char *key, uint64_t seconds) {
    // The limit itself is accepted: 604800 seconds passes and 604801 is refused.
    if (seconds <= kMaxIntervalSeconds) return;
    throw ConfigError(std::string(key) + " is " + std::to_string(seconds) + " seconds, outside 1 to " +
                      std::to_string(kMaxIntervalSeconds));
  };
  check("report/interval", cfg.report.Interval);
  check("poll/interval", cfg.poll.Interval);
}

Config GetConfig(const std::string &path) {
  // Defaults are written only where no file exists: a file this agent cannot read or use holds
  // the administrator's settings and is left alone.
  bool missing = false;
  try {
    std::string text = files::ReadRegularFile(path, kMaxFileBytes, files::Links::Follow);
    try {
      Config cfg = Parse(text);
      Validate(cfg);
      return cfg;
    } catch (const ConfigError &e) {
      spdlog::error("Failed to parse config file: {}: {}", path, e.what());
    }
  } catch (const files::FileError &e) {
    // Only ENOENT counts as missing. A refused file carries err() 0, and one without read
    // permission EACCES, so neither leads to a write.
    missing = e.err() == ENOENT;
    spdlog::error("Failed to read config file: {}: {}", path, e.what());
  }
  Config cfg;
  try {
    cfg = Parse(kDefaultDocument);
  } catch (const ConfigError &e) {
    spdlog::error("Failed to get default config: {}", e.what());
    spdlog::error("Failed to get config, {}", e.what());
    throw;
  }
  if (!missing) {
    spdlog::error("Config file {} unusable: running on the built-in defaults; the file is left as it is", path);
    return cfg;
  }
  // Failing to save is only a warning, as the defaults are already in memory. If another program
  // creates the file after the read above, Save fails and this run stays on the defaults while
  // that file is kept.
  try {
    Save(cfg, path, /*replace=*/false);
  } catch (const ConfigError &e) {
    spdlog::warn("Unable to save config: {}", e.what());
  }
  return cfg;
}

}  // namespace config
