/*
 * Installs the default spdlog logger and shapes its lines. Init builds the sinks and the formatter
 * under a mutex, remembers the options and then applies the level, so a repeated call with equal
 * options changes only the level. When a message is logged, the formatter encodes time, level and
 * text through append_field.
 */
#include "logger.hpp"

#include <ctime>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "logfmt.hpp"

namespace logger {

namespace {

class LineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override {
    std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    // The variant with a caller-owned buffer, since threads may format at the same time.
    localtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    append_field(line, "time", when, true);
    append_field(line, "level", level_text(msg.level));
    // Messages carry outside text (file names, contents, command output): bounded here, whatever
    // the call site did, and escaped by the field encoding.
    std::string_view payload(msg.payload.data(), msg.payload.size());
    // Clipping comes before escaping, so the limit counts raw message bytes.
    if (payload.size() > kMaxMessageBytes) append_field(line, "msg", clip(payload, kMaxMessageBytes));
    else append_field(line, "msg", payload);
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog uses clones to give each sink its own formatter; there is no state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Guards g_options and g_ready, which only Init touches.
std::mutex g_mutex;
Options g_options;
bool g_ready = false;

}  // namespace

// Names match by exact case, so "debug" gives warn.
spdlog::level::level_enum level_from_name(const std::string &name) {
  if (name == "Info") return spdlog::level::info;
  if (name == "Debug") return spdlog::level::debug;
  return spdlog::level::warn;
}

const char *level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "unknown";
  }
}

void Init(const std::string &level_name, const Options &options) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // g_ready matters on the first call: default options would equal the untouched g_options, and no
  // logger would be set up.
  bool same = g_ready && options.file == g_options.file && options.to_stdout == g_options.to_stdout &&
              options.limits.max_bytes == g_options.limits.max_bytes &&
              options.limits.max_backups == g_options.limits.max_backups &&
              options.limits.max_age == g_options.limits.max_age;
  if (!same) {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!options.file.empty()) sinks.push_back(std::make_shared<RotatingGzSink>(options.file, options.limits));
    auto log = std::make_shared<spdlog::logger>("reporting", sinks.begin(), sinks.end());
    log->set_formatter(std::make_unique<LineFormatter>());
    // Flushes after every message, so lines do not linger in a buffer.
    log->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(log);
    g_options = options;
    g_ready = true;
  }
  // Runs on every call and after the logger is installed, so that a newly built one gets the level
  // too.
  spdlog::set_level(level_from_name(level_name));
}

}  // namespace logger
