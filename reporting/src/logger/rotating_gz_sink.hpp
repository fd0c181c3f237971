// A log file rotated when a write would take it past a size limit. The rotated file is named by
// its rotation time in UTC (name-YYYY-MM-DDTHH-MM-SS.mmm.ext), compressed with gzip, and old
// files are pruned by count and age.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace logger {

struct RotationLimits {
  uint64_t max_bytes = 50ull * 1024 * 1024;
  size_t max_backups = 3;
  std::chrono::hours max_age{24 * 30};
};

class RotatingGzSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingGzSink(std::string path, RotationLimits limits = {});
  ~RotatingGzSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg &msg) override;
  void flush_() override;

 private:
  bool open_file();
  void rotate();
  void prune();

  std::string path_, dir_, prefix_, ext_;
  RotationLimits limits_;
  std::FILE *file_ = nullptr;
  uint64_t size_ = 0;
};

// Compresses `src` into `dst` (gzip). Returns false on any failure (dst is then removed).
bool gzip_file(const std::string &src, const std::string &dst);

}  // namespace logger
