/*
 * Collects the process's log lines in a vector for as long as a LogCapture object lives. The
 * constructor registers the static sink with the object as its context, and the destructor
 * unregisters it. One mutex guards the vector, since lines may arrive from other threads than the
 * test's.
 */
#include "syslog_capture.hpp"

#include <fstream>

#include "kalvor_log.h"

namespace kvtest {

LogCapture::LogCapture() { kv_log_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { kv_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(int priority, const char *line, void *ctx) {
  auto *self = static_cast<LogCapture *>(ctx);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->lines_.push_back({priority, line});
}

// Returns a copy made under the lock, so the caller can walk it while logging goes on.
std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string &needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &l : lines_)
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

std::vector<std::string> read_syslog_file(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kvtest
