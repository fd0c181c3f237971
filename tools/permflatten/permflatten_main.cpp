// permflatten <data file>: prints every node of a permission data file with its full path and
// its user and group entries, for reading the cloud's permissions without building a map.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "permflatten_walk.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    const char *slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    std::printf("usage: ./%s <path to permission json file>\n", slash ? slash + 1 : (argv[0] ? argv[0] : "permflatten"));
    return 1;
  }
  try {
    // Never blocks on the open: a FIFO or device named here is refused, not waited on.
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      std::fprintf(stderr, "%s: not a regular file\n", argv[1]);
      return 1;
    }
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    int err = errno;
    close(fd);
    if (n < 0) {
      std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(err));
      return 1;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::parse(text);
    kv::permflatten::flatten(data, stdout);
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
