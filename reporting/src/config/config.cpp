#include "config.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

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

template <typename T>
void read_scalar(const YAML::Node &parent, const char *key, T &out) {
  if (!parent.IsMap()) return;
  YAML::Node n = parent[key];
  if (n && !n.IsNull()) out = n.as<T>();
}

const YAML::Node section(const YAML::Node &root, const char *key) {
  if (!root.IsMap()) return YAML::Node();
  YAML::Node n = root[key];
  if (n && !n.IsNull() && !n.IsMap()) throw ConfigError(std::string("section ") + key + " is not a mapping");
  return n ? n : YAML::Node();
}

}  // namespace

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

void Save(const Config &cfg, const std::string &path) {
  auto fail = [](const std::string &why) { return ConfigError("Failed to save config: " + why); };
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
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
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw fail("write " + tmp + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0751);
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail("write " + path + ": " + std::strerror(err));
  }
}

Config GetConfig(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string problem;
  if (!in) {
    spdlog::error("Failed to read config file: open {}: {}", path, std::strerror(errno));
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      spdlog::error("Failed to read config file: read {}: {}", path, std::strerror(errno));
    } else {
      try {
        return Parse(ss.str());
      } catch (const ConfigError &e) {
        spdlog::error("Failed to parse config file: {}", e.what());
      }
    }
  }
  Config cfg;
  try {
    cfg = Parse(kDefaultDocument);
  } catch (const ConfigError &e) {
    spdlog::error("Failed to get default config: {}", e.what());
    spdlog::error("Failed to get config, {}", e.what());
    throw;
  }
  try {
    Save(cfg, path);
  } catch (const ConfigError &e) {
    spdlog::warn("Unable to save config: {}", e.what());
  }
  return cfg;
}

}  // namespace config
