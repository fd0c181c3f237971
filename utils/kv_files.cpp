/*
 * Opens files without blocking and checks the type on the descriptor, not the path, so the file
 * checked is the file returned.
 */
#include "kv_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::files {

int open_regular(const char *path, bool nofollow) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK matters only for the open and is cleared again once the file proves regular.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    err = errno;
  if (err) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = err;
    return -1;
  }
  return fd;
}

const char *open_regular_error(int err) {
  switch (err) {
    case EINVAL:
      return "not a regular file";
    case EISDIR:
      return "a directory, not a regular file";
    case ELOOP:
      return "a symbolic link, not a regular file";
    default:
      return std::strerror(err);
  }
}

}  // namespace kv::files
