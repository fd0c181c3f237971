// Logging of the administration tools: one append-only file per tool in /var/log, lines in the
// tool's own format, optionally mirrored to standard error. Shared routines log through the
// default logger, so they write to whichever tool runs them.
#pragma once

#include <spdlog/spdlog.h>
#include <string>

namespace common_utils {

inline constexpr const char *kTimeDashMessage = "%Y-%m-%d %H:%M:%S,%e - %v";

// Patterns may use, besides spdlog's flags, %* for the level in upper case ("INFO",
// "WARNING") and %# for the milliseconds as a plain number, as the appliance's other logs write them.
std::unique_ptr<spdlog::formatter> make_tool_formatter(const std::string &pattern);

// Makes the default logger write to `file` (and to standard error when asked) with `pattern`.
// A file that cannot be opened falls back to standard error with a warning, never a crash.
void setup_tool_logging(const std::string &file, const std::string &pattern = kTimeDashMessage,
                        bool also_stderr = false, spdlog::level::level_enum level = spdlog::level::info);

// Makes the default logger write to standard output only (console tools).
void setup_console_logging(const std::string &pattern, spdlog::level::level_enum level = spdlog::level::info);

// Outside text in a log line: at most `limit` bytes, control characters escaped.
std::string printable(const std::string &text, size_t limit = 512);

}  // namespace common_utils
