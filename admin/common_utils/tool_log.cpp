/*
 * Builds spdlog loggers for the tools and installs them as the process-wide default. Both setup
 * functions take their line format from make_tool_formatter, which adds two custom flags to
 * spdlog's own. A later setup call replaces the logger of an earlier one.
 */
#include "tool_log.hpp"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace common_utils {

namespace {

class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
    static constexpr const char *names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    // Indexed by spdlog's level number, so the order of the names must follow its enum from trace
    // to off.
    std::string_view name = names[msg.level];
    // Honour a width such as %-8* ("INFO    "): spdlog hands custom flags the padding but
    // leaves applying it to them.
    size_t pad = padinfo_.enabled() && padinfo_.width_ > name.size() ? padinfo_.width_ - name.size() : 0;
    // "ERROR" centred in a width of 8 has 3 blanks to place: 3 / 2 = 1 goes before it and the
    // other 2 after.
    size_t before = padinfo_.side_ == spdlog::details::padding_info::pad_side::left ? pad
                    : padinfo_.side_ == spdlog::details::padding_info::pad_side::center ? pad / 2 : 0;
    dest.append(std::string(before, ' '));
    dest.append(name.data(), name.data() + name.size());
    dest.append(std::string(pad - before, ' '));
  }
  // The pattern formatter clones its flags and sets the padding on the copy, so a fresh object is
  // enough.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

class PlainMillis : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
    // Not zero-padded: 7 ms past the second is written as "7", not "007".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::string text = std::to_string(ms);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PlainMillis>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_tool_formatter(const std::string &pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Flags must be added before set_pattern, which compiles the pattern with the flags known at
  // that moment.
  formatter->add_flag<LevelName>('*').add_flag<PlainMillis>('#').set_pattern(pattern);
  return formatter;
}

void setup_console_logging(const std::string &pattern, spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("tool", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_formatter(make_tool_formatter(pattern));
  logger->set_level(level);
  // Each message is flushed at once, so the last lines before a crash are not left in a buffer.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

void setup_tool_logging(const std::string &file, const std::string &pattern, bool also_stderr,
                        spdlog::level::level_enum level) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string warning;
  try {
    // The false means no truncation, so earlier runs stay in the file.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
  } catch (const spdlog::spdlog_ex &e) {
    // Kept for later, because the logger that should carry the warning does not exist yet.
    warning = fmt::format("cannot open log file {}: {}", file, e.what());
    // Without this, a failed open would leave the logger with no sink at all and lose its
    // messages.
    also_stderr = true;
  }
  if (also_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("tool", sinks.begin(), sinks.end());
  logger->set_formatter(make_tool_formatter(pattern));
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  if (!warning.empty()) spdlog::warn("{}", warning);
}

// The limit counts input bytes, so escapes can make the result longer: with limit 2, an escape
// character followed by "ab" gives "\x1ba...". Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 readable, though the cut may split a character.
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
