/*
 * Loads a dump file into memory and waits for new ones to appear in a directory. follow_directory
 * filters the names it is told about with is_dump_name and passes the joined path to its callback,
 * which runs inside the event loop. Until the callback returns, further renames queue in the
 * kernel and a stop signal waits on its descriptor. Failures come back as a result plus text in
 * *error.
 */
#include "evdump_files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_staging.h"

namespace evdump {

bool read_dump_file(const std::string &path, bool no_follow, std::string *data, std::string *error) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO. The type check then runs on the
  // descriptor, so the file checked is the file read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    close(fd);
    return false;
  }
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool is_dump_name(const std::string &name) { return name.rfind(KV_DUMPFILE_PREFIX, 0) == 0; }

int follow_directory(const std::string &dir, const std::function<void(const std::string &)> &on_file,
                     std::string *error) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked signals stay pending for signalfd to report; unblocked, their default action would end
  // the process before the cleanup below. The mask is not restored on return.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  int ifd = inotify_init1(IN_CLOEXEC);
  if (sfd < 0 || ifd < 0) {
    *error = std::strerror(errno);
    if (sfd >= 0) close(sfd);
    if (ifd >= 0) close(ifd);
    return 1;
  }
  // A flush renames its complete temporary file into place, so a dump file appears whole by
  // IN_MOVED_TO. Close events are not watched: the writer may close after the rename, which
  // would print the file twice.
  if (inotify_add_watch(ifd, dir.c_str(), IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    *error = std::strerror(errno);
    close(sfd);
    close(ifd);
    return 1;
  }
  int status = 0;
  alignas(struct inotify_event) char buf[16384];
  for (bool running = true; running;) {
    struct pollfd fds[2] = {{ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      status = 1;
      break;
    }
    // Tested before the directory, so a stop request wins over renames still queued.
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = read(ifd, buf, sizeof buf);
    if (n <= 0) continue;
    // One read can hold several events, each a 16-byte header plus ev->len name bytes with
    // padding: a 32-byte name field moves p by 48.
    for (char *p = buf; p < buf + n;) {
      auto *ev = reinterpret_cast<struct inotify_event *>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        *error = "directory removed or moved";
        status = 1;
        running = false;
        break;
      }
      if (ev->len > 0 && !(ev->mask & IN_ISDIR) && is_dump_name(ev->name)) on_file(dir + "/" + ev->name);
    }
  }
  close(ifd);
  close(sfd);
  return status;
}

}  // namespace evdump
