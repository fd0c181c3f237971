// The inotify watch of the reload markers' folder, one per process, for the session context
// (vfs_common.cpp).
#pragma once

namespace kv::session {

// Every permission check asks whether the two marker files changed; reading their status each
// time cost two calls into the kernel per check. An inotify watch on their folders says instead
// whether anything there happened since the markers were last read: while nothing did, a marker
// whose last reading found it present and unchanged would be found so again (its time and the
// connection's last-seen time are both as they were), so that reading is skipped. Any event, a
// lost watch or an overflowing queue sends every check back to reading the markers, and a watch
// that cannot be had leaves the reading as it always was. A forked child gets its own watch:
// reading the parent's would take the parent's events.
class MarkerWatch {
 public:
  // True when nothing happened in the markers' folders since the last call (the watch holds).
  bool quiet();
  // The generation of events; a settled reading is trusted only within its own.
  unsigned long generation() const { return generation_; }
  void after_fork();

 private:
  bool open_watch();
  void lose();

  int fd_ = -1;
  bool broken_ = false;
  unsigned long generation_ = 1;
};

}  // namespace kv::session
