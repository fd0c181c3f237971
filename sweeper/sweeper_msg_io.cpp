// The messenger's socket: listening, connecting, reading one message per connection.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_params.h"
#include "sweeper_msg.h"
#include "sweeper_msg_core.h"

namespace {

// False (errno set) when the path does not fit a socket address; an empty path would name an
// abstract socket instead of a file.
bool make_address(const char *path, sockaddr_un *a) {
  size_t len = path ? std::strlen(path) : 0;
  if (len == 0 || len >= sizeof a->sun_path) {
    errno = len == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path, len);
  return true;
}

// A socket file that refuses connections was left by a messenger that ended: remove it. One that
// accepts them belongs to a live listener, and anything else is not ours to remove.
bool remove_stale_socket(const char *path, const sockaddr_un &a) {
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool stale = connect(probe, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  close(probe);
  if (!stale) {
    KV_LOG_ERR("SWEEPER sweeper:%s:another process listens on %s", KALVOR_MESSENGER_NAME, path);
    return false;
  }
  if (unlink(path) != 0) return false;
  KV_LOG_ERR("SWEEPER sweeper:%s:removed the stale socket %s", KALVOR_MESSENGER_NAME, path);
  return true;
}

}  // namespace

extern "C" {

int open_local_socket_in(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:open socket failed, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_un a;
  int rc = -1;
  if (make_address(path, &a)) {
    // Only root may connect: a request makes root read and remove the files it names.
    mode_t old = umask(077);
    rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EADDRINUSE && remove_stale_socket(path, a))
      rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int err = errno;
    umask(old);
    errno = err;
  }
  if (rc != 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:bind on socket failed on path %s, code=%d (%s)", KALVOR_MESSENGER_NAME,
               path ? path : "", err, strerror(err));
    close(fd);
    return -1;
  }
  if (listen(fd, kv_param_int(PARAM_SOCKET_BACKLOG)) != 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:listen on socket failed, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

int open_local_socket_out(const char *path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

char *read_message(int fd, char *buf, size_t buflen) {
  if (!buf || buflen < 2) {
    close(fd);
    return nullptr;
  }
  std::memset(buf, 'Z', buflen);
  size_t got = 0;
  bool failed = false;
  while (got < buflen - 1) {
    ssize_t n = read(fd, buf + got, buflen - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (failed) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:error reading socket, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
    close(fd);
    return nullptr;
  }
  if (close(fd) != 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:%s:close of socket failed, code=%d (%s)", KALVOR_MESSENGER_NAME, err, strerror(err));
  }
  buf[buflen - 1] = '\0';
  uint32_t size = kv::msg::get_u32(buf, 4);
  if (got == size) {
    KV_LOG_ERR("SWEEPER PERM_MBE_MAP_LOAD SUCCESS => sweeper:%s:expected %u bytes, got %d.", KALVOR_MESSENGER_NAME,
               size, static_cast<int>(got));
    return buf;
  }
  KV_LOG_ERR("SWEEPER sweeper:%s:expected %u bytes, got %d for message %s", KALVOR_MESSENGER_NAME, size,
             static_cast<int>(got), buf);
  return nullptr;
}

}  // extern "C"
