// Captures the log lines of the current process while in scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kvtest {

struct LogLine {
  int priority;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  // True when some line contains `needle`.
  bool contains(const std::string &needle) const;
  void clear();

 private:
  static void sink(int priority, const char *line, void *ctx);
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

// Lines a syslog listener wrote to FILE (see scripts/sandbox.sh --syslog).
std::vector<std::string> read_syslog_file(const std::string &path);

}  // namespace kvtest
