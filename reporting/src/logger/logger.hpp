// Process-wide logger of the agent: "time=... level=... msg=..." lines to standard output and to
// a size-rotated, compressed log file.
#pragma once

#include <string>

#include <spdlog/spdlog.h>

#include "rotating_gz_sink.hpp"

namespace logger {

inline constexpr const char *kLogFile = "/var/log/kalvor_reporting.log";

struct Options {
  std::string file = kLogFile;  // empty: standard output only
  bool to_stdout = true;
  RotationLimits limits;
};

// "Info" -> info, "Debug" -> debug, anything else -> warning.
spdlog::level::level_enum level_from_name(const std::string &name);

// Lower-case full level name as written in the log line (critical is written "fatal").
const char *level_text(spdlog::level::level_enum level);

// Sets up (or re-sets up with another level) the default logger. The first call decides the
// outputs; later calls only change the level unless `options` differ.
void Init(const std::string &level_name, const Options &options = Options());

}  // namespace logger
