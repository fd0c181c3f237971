/*
 * Appends formatted lines to a log file and, when the next line would pass the size limit, renames
 * the file to a stamped backup, compresses it and starts a new one. The constructor splits the
 * path into the parts that rotate uses to name backups and prune uses to recognise them. size_
 * follows the length of the open file; a null file_ means none is open, and the next line tries
 * again.
 */
#include "rotating_gz_sink.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace logger {

namespace {
constexpr const char *kStampFormat = "%Y-%m-%dT%H-%M-%S";

// UTC with milliseconds appended: 1500 ms past a minute ends in "-01.500".
std::string stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, kStampFormat, &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(ms % 1000));
  return buf;
}

// Parses the stamp back; false when `text` is not one.
bool parse_stamp(const std::string &text, std::time_t *out) {
  std::tm tm{};
  const char *end = strptime(text.c_str(), kStampFormat, &tm);
  // Demands a dot and exactly three more characters. The milliseconds are not read, so backups
  // from one second compare equal.
  if (!end || end[0] != '.' || std::strlen(end) != 4) return false;
  *out = timegm(&tm);
  return true;
}
}  // namespace

bool gzip_file(const std::string &src, const std::string &dst) {
  std::FILE *in = std::fopen(src.c_str(), "rb");
  if (!in) return false;
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  gzFile out = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
  bool ok = out != nullptr;
  // Once gzdopen succeeds, gzclose closes the descriptor; only on failure is it still ours.
  if (!out && fd >= 0) ::close(fd);
  char buf[65536];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read means end of file or an error, and ferror tells which.
    if (n < sizeof buf) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  // gzclose writes the last compressed data, so a full disk may show up only here. A failed target
  // is removed; the source is left to the caller.
  if (out && gzclose(out) != Z_OK) ok = false;
  std::fclose(in);
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

RotatingGzSink::RotatingGzSink(std::string path, RotationLimits limits) : path_(std::move(path)), limits_(limits) {
  // "logs/a.log" gives directory "logs", prefix "a-" and extension ".log".
  size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : path_.substr(0, slash);
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  size_t dot = base.rfind('.');
  prefix_ = (dot == std::string::npos ? base : base.substr(0, dot)) + "-";
  ext_ = dot == std::string::npos ? "" : base.substr(dot);
  open_file();
}

RotatingGzSink::~RotatingGzSink() {
  if (file_) std::fclose(file_);
}

bool RotatingGzSink::open_file() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st{};
  // Starts from the existing length, so a restart keeps counting towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  file_ = ::fdopen(fd, "a");
  if (!file_) ::close(fd);
  return file_ != nullptr;
}

void RotatingGzSink::sink_it_(const spdlog::details::log_msg &msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // With a limit of 100 and 90 bytes written, a 20-byte line rotates first. An empty file never
  // rotates, so a line above the limit is still written.
  if (size_ > 0 && size_ + formatted.size() > limits_.max_bytes) rotate();
  if (!file_ && !open_file()) return;  // the stdout copy of the line still gets through
  if (std::fwrite(formatted.data(), 1, formatted.size(), file_) == formatted.size()) size_ += formatted.size();
  std::fflush(file_);
}

void RotatingGzSink::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingGzSink::rotate() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::string backup = dir_ + "/" + prefix_ + stamp(std::chrono::system_clock::now()) + ext_;
  // If the rename fails, open_file below reopens the same file and appending goes on.
  if (::rename(path_.c_str(), backup.c_str()) == 0) {
    // The plain backup goes only once its compressed copy is complete; otherwise it stays, and
    // prune handles it too.
    if (gzip_file(backup, backup + ".gz")) ::unlink(backup.c_str());
  }
  open_file();
  prune();
}

void RotatingGzSink::prune() {
  DIR *d = ::opendir(dir_.c_str());
  if (!d) return;
  struct Backup {
    std::time_t when;
    std::string name;
  };
  std::vector<Backup> backups;
  while (dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix_, 0) != 0) continue;
    std::string rest = name.substr(prefix_.size());
    // The longer suffix comes first because an empty ext_ would match every name.
    for (const std::string &suffix : {ext_ + ".gz", ext_}) {
      if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::time_t when;
        // Files that share the prefix but carry no valid stamp are left alone.
        if (parse_stamp(rest.substr(0, rest.size() - suffix.size()), &when)) backups.push_back({when, name});
        break;
      }
    }
  }
  ::closedir(d);
  // Newest first, so the index equals the number of backups ranked ahead: with max_backups 3,
  // indexes 0 to 2 stay unless older than the cutoff.
  std::sort(backups.begin(), backups.end(), [](const Backup &a, const Backup &b) { return a.when > b.when; });
  std::time_t cutoff = std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(limits_.max_age).count();
  for (size_t i = 0; i < backups.size(); ++i) {
    if (i >= limits_.max_backups || backups[i].when < cutoff) ::unlink((dir_ + "/" + backups[i].name).c_str());
  }
}

}  // namespace logger
