/*
 * Opens a file, checks through the open descriptor that it is a regular one within the size limit,
 * and reads it whole into a string. Testing the descriptor rather than the name means the file
 * checked is the file read, even if the name is replaced in between.
 */
#include "bounded_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::string ReadRegularFile(const std::string &name, size_t max_bytes, Links links, int dirfd) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal before the S_ISREG
  // test can refuse it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
  Fd f{::openat(dirfd, name.c_str(), flags)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ELOOP && links == Links::Refuse) throw FileError(0, "not a regular file (symbolic link)");
    throw FileError(err, std::string("open: ") + std::strerror(err));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) throw FileError(errno, std::string("stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileError(0, std::string("not a regular file (") + file_kind(st.st_mode) + ")");
  auto too_big = [&](unsigned long long size) {
    return FileError(0, std::to_string(size) + " bytes, over the limit of " + std::to_string(max_bytes));
  };
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) throw too_big(static_cast<unsigned long long>(st.st_size));
  // The size can change after fstat: read at most one byte past the limit to notice.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // A full buffer means the file grew after fstat. With a size of 10 and a limit of 100 the
    // buffer goes from 11 bytes to 22, 44, 88 and then 101, and filling that one proves the limit
    // is passed.
    if (got == text.size()) {
      if (got > max_bytes) throw too_big(got);
      text.resize(std::min(max_bytes + 1, text.size() * 2));
    }
    ssize_t n = ::read(f.fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) throw too_big(got);
  text.resize(got);
  return text;
}

const char *file_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "unknown type";
  }
}

}  // namespace files
