#include "tool_log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace common_utils {

void setup_tool_logging(const std::string &file, const std::string &pattern, bool also_stderr,
                        spdlog::level::level_enum level) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string warning;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
  } catch (const spdlog::spdlog_ex &e) {
    warning = fmt::format("cannot open log file {}: {}", file, e.what());
    also_stderr = true;
  }
  if (also_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("tool", sinks.begin(), sinks.end());
  logger->set_pattern(pattern);
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  if (!warning.empty()) spdlog::warn("{}", warning);
}

std::string printable(const std::string &text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace common_utils
