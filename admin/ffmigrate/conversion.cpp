/*
 * Moves one folder from the mode-bit marker to the extended attribute and works out what its row
 * must then say. truth_of turns stored values into the two flags that convert_folder decides on.
 * convert_folder clears the old marker first where needed, then sets the attribute, and only the
 * attribute's result shapes the returned value. DiskMarks opens the folder afresh for each of the
 * two steps.
 */
#include "conversion.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "tool_log.hpp"

namespace ffmigrate {

using common_utils::DbValue;

bool truth_of(const DbValue &value) {
  switch (value.kind) {
    case DbValue::Kind::Null: return false;
    case DbValue::Kind::Integer: return value.integer != 0;
    case DbValue::Kind::Real: return value.real != 0;
    case DbValue::Kind::Text:
    case DbValue::Kind::Blob: {
      // Only these exact spellings are false once lower-cased: "FALSE" is false, but "0.0" and a
      // single space are true.
      std::string t = value.bytes;
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      return !(t.empty() || t == "0" || t == "false");
    }
  }
  return false;
}

std::optional<bool> convert_folder(const std::string &folder, bool op, bool state, FolderMarks &marks) {
  const std::string path = common_utils::printable(folder, folder.size());  // for the log only
  // With the operation in effect, or without any operation, the mode bit is the old marker.
  bool clear = !op || state;
  if (clear) {
    spdlog::info("Unset folder mode bits for {}", path);
    // This error text is local to the if: a failed clearing is logged, and the attribute is still
    // tried.
    if (std::string err = marks.clear_old_marker(folder); !err.empty()) {
      spdlog::warn("Error during unset mode bits for {}, error: {}", path, err);
    }
  }
  spdlog::info("Set folder xattr for {}", path);
  std::string err = marks.set_attribute(folder);
  if (!err.empty()) spdlog::error("failed to set xattr for {} error: {}", path, err);
  // When the attribute is set, only op with state false stores a value, true. When it fails, op
  // with state true stores false, op with state false leaves the row, and without op the state is
  // inverted.
  if (op && state) return err.empty() ? std::nullopt : std::optional<bool>(false);
  if (op) return err.empty() ? std::optional<bool>(true) : std::nullopt;
  return err.empty() ? std::nullopt : std::optional<bool>(!state);
}

namespace {

// The folder itself, never what a symbolic link in its place points to.
class FolderFd {
 public:
  explicit FolderFd(const std::string &path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), err_(fd_ < 0 ? errno : 0) {
    // err_ was taken right after open, before lstat can change errno. A link may show up as ELOOP
    // or ENOTDIR, and a plain file gives ENOTDIR too, so lstat tells them apart.
    struct stat st;
    if ((err_ == ELOOP || err_ == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) link_ = true;
  }
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(const FolderFd &) = delete;
  FolderFd &operator=(const FolderFd &) = delete;
  int fd() const { return fd_; }
  std::string error() const { return link_ ? "is a symbolic link" : std::strerror(err_); }

 private:
  int fd_;
  int err_;
  bool link_ = false;
};

}  // namespace

std::string DiskMarks::clear_old_marker(const std::string &path) {
  FolderFd f(path);
  if (f.fd() < 0) return f.error();
  struct stat st;
  // The mask drops the file-type bits and keeps setuid, setgid and sticky: 01777 becomes 01775.
  if (::fstat(f.fd(), &st) != 0 || ::fchmod(f.fd(), (st.st_mode & 07777) & ~mode_t{S_IWOTH}) != 0) {
    return std::strerror(errno);
  }
  return "";
}

std::string DiskMarks::set_attribute(const std::string &path) {
  FolderFd f(path);
  if (f.fd() < 0) return f.error();
  // Flags of 0 create the attribute or replace it, so a folder already marked succeeds again.
  if (::fsetxattr(f.fd(), kFixedFolderXattr, "", 0, 0) != 0) return std::strerror(errno);
  return "";
}

}  // namespace ffmigrate
