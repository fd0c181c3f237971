// The agent's YAML configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace config {

inline constexpr const char *kConfigFile = "/etc/kalvor/reporting.yaml";
// Longest accepted period of the reporter and the pollers: a week.
inline constexpr uint64_t kMaxIntervalSeconds = 7 * 24 * 3600;
// The file is a few hundred bytes; anything far larger is not this agent's configuration.
inline constexpr size_t kMaxFileBytes = 64 * 1024;

struct Db {
  std::string Events;
};
struct Report {
  uint64_t Interval = 0;
};
struct Poll {
  std::vector<std::string> Services;
  uint64_t Interval = 0;
  uint64_t NTPThreshold = 0;
};
struct Log {
  std::string Level;
};
struct Config {
  Db db;
  Report report;
  Poll poll;
  Log log;
  bool operator==(const Config &o) const {
    return db.Events == o.db.Events && report.Interval == o.report.Interval && poll.Services == o.poll.Services &&
           poll.Interval == o.poll.Interval && poll.NTPThreshold == o.poll.NTPThreshold && log.Level == o.log.Level;
  }
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in defaults as a YAML document, parsed with the same reader as the file.
extern const char *const kDefaultDocument;

// Parses a YAML document; keys that are missing stay zero or empty. Throws ConfigError.
Config Parse(const std::string &yaml);

// YAML text in key order, the service list in flow style.
std::string Serialize(const Config &cfg);

// Throws ConfigError naming the key and the value when an interval is neither zero (not set) nor
// between 1 second and kMaxIntervalSeconds.
void Validate(const Config &cfg);

// Writes the file (directory created 0751 when missing, file 0751). Throws ConfigError
// ("Failed to save config: ..."), also when `replace` is false and the file exists.
void Save(const Config &cfg, const std::string &path = kConfigFile, bool replace = true);

// Reads and validates the file. When it is missing, uses the defaults and tries to write them;
// when it exists but cannot be read, parsed or validated, logs why and uses the defaults in
// memory, leaving the file as it is. Throws ConfigError only when the defaults themselves cannot
// be parsed.
Config GetConfig(const std::string &path = kConfigFile);

}  // namespace config
