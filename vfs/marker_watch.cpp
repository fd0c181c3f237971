// The inotify watch of the reload markers' folder (see marker_watch.hpp).
#include "marker_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_session.h"

namespace kv::session {

bool MarkerWatch::quiet() {
  if (broken_) return false;
  if (fd_ < 0) {
    // An inotify instance counts against the limit of the effective user that makes it
    // (128 by default). Made as the connection's user, a busy user's sessions beyond that limit
    // only fall back to reading the markers; made as root, sessions would take the instances
    // that init and the system's daemons need. So none is made while this thread is root.
    if (geteuid() == 0) return false;
    if (!open_watch()) return false;
  }
  alignas(struct inotify_event) char buf[4096];
  bool events = false;
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      lose();
      return false;
    }
    events = true;
    for (ssize_t off = 0; off < n;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        lose();
        return false;
      }
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  if (events) ++generation_;
  return !events;
}

void MarkerWatch::after_fork() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  broken_ = false;
  ++generation_;
}

bool MarkerWatch::open_watch() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    broken_ = true;
    return false;
  }
  constexpr uint32_t kMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const char *marker : {KALVOR_GROUPMAP_REFRESH_FILE, KALVOR_PERMISSION_REFRESH_FILE}) {
    std::string dir(marker);
    dir.erase(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
    // The folder itself, not what a link named like it points at now.
    if (inotify_add_watch(fd_, dir.c_str(), kMask | IN_DONT_FOLLOW) < 0) {
      KV_LOG_DBG(3, "no watch on %s (%s): the markers are read at every check\n", dir.c_str(), strerror(errno));
      lose();
      return false;
    }
  }
  // Whatever happened before the watch was set is unknown: nothing read earlier is trusted.
  ++generation_;
  return true;
}

void MarkerWatch::lose() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  broken_ = true;
  ++generation_;
}

}  // namespace kv::session
