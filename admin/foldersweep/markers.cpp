/*
 * Locates the data directory and makes or removes the marker files; begin() records in owned_
 * whether this run created the pause marker, and end() removes it only in that case.
 */
#include "markers.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "selection.hpp"

namespace foldersweep {

std::string data_root() {
  struct stat st;
  return ::lstat("/kalvor/Shared", &st) == 0 && S_ISLNK(st.st_mode) ? "/kalvor/data" : "/kalvor";
}

void SyncPause::begin() {
  // O_EXCL makes the creation and the test for an existing marker one step, so owned_ is set only
  // when this call made the file.
  int fd = ::open(kSyncOff, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    spdlog::warn("{} was already present; it stays in place after this run", kSyncOff);
    return;
  }
  if (fd < 0) throw Failure(std::string("Cannot create ") + kSyncOff + ": " + std::strerror(errno));
  ::close(fd);
  owned_ = true;
}

void SyncPause::end() {
  if (owned_ && ::unlink(kSyncOff) != 0 && errno != ENOENT) {
    spdlog::error("Cannot remove {}: {}", kSyncOff, std::strerror(errno));
  }
  // Cleared even when the removal failed, so the destructor's call after an explicit end() does
  // nothing.
  owned_ = false;
}

void write_dirty_marker() {
  int fd = ::open(kDirtyMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  size_t len = std::strlen(kDirtyReason);
  if (fd < 0 || ::write(fd, kDirtyReason, len) != static_cast<ssize_t>(len)) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw Failure(std::string("Cannot write ") + kDirtyMarker + ": " + std::strerror(err));
  }
  ::close(fd);
}

}  // namespace foldersweep
