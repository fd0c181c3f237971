// New core dump files, seen through inotify as creations in one folder (not its subfolders).
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "pollers.hpp"

namespace events {

// Turns file creations in one folder into core_dump_found events, each stamped with the file's
// modification time in whole seconds. PollCoreDumps owns the inotify descriptor and an eventfd,
// and starts watch_loop on a second thread before the folder need exist. It then checks for the
// folder at intervals and adds the watch once it appears. The thread does the reading and sending,
// while the caller's thread waits for the stop signal, wakes the loop through the eventfd and
// joins it.
uint64_t GetModTimestamp(const std::string &path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    std::string why = "stat " + path + ": " + std::strerror(errno);
    spdlog::error("Error during getting file stats: {}", why);
    throw PollError(why);
  }
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

namespace {

// The watcher's event loop: creations become events until the stop signal or a closed watcher.
void watch_loop(int ifd, int quit_fd, const std::string &folder, EventQueue &queue, const StopSignal &stop) {
  // Room for one record with the longest name: on Linux 16 + 255 + 1 = 272 bytes. A read into a
  // buffer too small for the next record fails, which would end the loop.
  alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    pollfd fds[3] = {{ifd, POLLIN, 0}, {stop.fd(), POLLIN, 0}, {quit_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("Error during the filesystem monitoring: {}", std::strerror(errno));
      return;
    }
    // Checked before the read, so a stop wins over creations still pending in the watcher.
    if (fds[1].revents) return;  // stopped
    if (fds[2].revents || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      spdlog::info("Exit polling for core dump files");
      return;
    }
    ssize_t len = ::read(ifd, buf, sizeof buf);
    if (len < 0) {
      // The descriptor is non-blocking, so a wakeup with nothing to read goes back to poll, where
      // the stop signal is still seen.
      if (errno == EINTR || errno == EAGAIN) continue;
      spdlog::error("Error during the filesystem monitoring: {}", std::strerror(errno));
      return;
    }
    for (char *p = buf; p < buf + len;) {
      auto *ev = reinterpret_cast<inotify_event *>(p);
      // Step over the record and its padded name before any continue below; otherwise a skipped
      // record would be parsed again forever.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        spdlog::error("Error during the filesystem monitoring: {}", "event queue overflow");
        continue;
      }
      // A record with no name concerns the watched folder itself, so there is no file to report.
      if (!(ev->mask & IN_CREATE) || ev->len == 0) continue;
      std::string file = folder + "/" + ev->name;
      uint64_t ts;
      try {
        ts = GetModTimestamp(file);
      } catch (const PollError &e) {
        spdlog::error("Failed to get the core dump timestamp: {}", e.what());
        // A file that vanished before the stat costs only its own event; the remaining records are
        // still handled.
        continue;
      }
      if (!queue.send(Event{"system", "core_dump_found", ts, {{"file", file}}})) return;
    }
  }
}

}  // namespace

void PollCoreDumps(const StopSignal &stop, EventQueue &queue, const std::string &folder, Interval folder_check) {
  int ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) {
    spdlog::error("Critical error during getting a filesystem watcher: {}", std::strerror(errno));
    return;
  }
  spdlog::info("Start real-time polling for core dump files in folder {}", folder);
  int quit_fd = ::eventfd(0, EFD_CLOEXEC);
  if (quit_fd < 0) {
    spdlog::error("Critical error during getting a filesystem watcher: {}", std::strerror(errno));
    ::close(ifd);
    return;
  }
  // The thread keeps its own copy of folder but refers to the caller's queue and stop, so it must
  // be joined before this function returns.
  std::thread loop(watch_loop, ifd, quit_fd, folder, std::ref(queue), std::cref(stop));
  bool told = false;
  bool watching = false;
  while (!stop.closed()) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
      // IN_ONLYDIR makes the call fail when the path is not a directory. That failure is not
      // retried: watching stays false and control goes straight to the shutdown steps.
      if (::inotify_add_watch(ifd, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
        spdlog::error("Critical error during the filesystem monitoring: {}", std::strerror(errno));
      } else {
        watching = true;
      }
      break;
    }
    if (!told) spdlog::debug("Core dump folder {} does not exist. Waiting...", folder);
    told = true;
    if (stop.wait_for(folder_check)) break;
  }
  if (watching) {
    // The hour is only the length of one wait; events are handled on the other thread meanwhile.
    while (!stop.wait_for(std::chrono::hours(1))) {
    }
  }
  // Closing the watcher ends its loop.
  uint64_t one = 1;
  (void)!::write(quit_fd, &one, sizeof one);
  // The write made quit_fd readable, which wakes the poll. Joining before the closes keeps the
  // loop from using descriptor numbers that are already released.
  loop.join();
  ::close(quit_fd);
  ::close(ifd);
}

}  // namespace events
