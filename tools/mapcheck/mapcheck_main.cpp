// mapcheck -{h|c|f|n|a|v} -m <perm-map>: prints and checks a persisted permission-map image.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "mapcheck.hpp"

namespace {

void usage(const char *prog) {
  std::printf("Usage: %s -{h|c|f|n|a|v} -m <perm-map>\n", prog);
  std::printf("-h Check permissions map header\n");
  std::printf("-f Check permissions map fs elements section\n");
  std::printf("-c Check permissions map child lists\n");
  std::printf("-a Check permissions map acl lists\n");
  std::printf("-n Check permissions map name lists\n");
  std::printf("-v verbose output\n");
}

}  // namespace

int main(int argc, char **argv) {
  kv::mapcheck::Options opts;
  const char *path = "";
  int c;
  // Only -m takes a value, and if it is repeated the last one is used. The other options add up,
  // so several sections can be checked in one run.
  while ((c = ::getopt(argc, argv, "hfcanvm:")) != -1) {
    switch (c) {
      case 'h': opts.header = true; break;
      case 'f': opts.elements = true; break;
      case 'c': opts.lists = true; break;
      case 'a': opts.acls = true; break;
      case 'n': opts.names = true; break;
      case 'v': opts.verbose = true; break;
      case 'm': path = optarg; break;
      default:
        usage(argv[0]);
        return 0;
    }
  }
  // -v by itself selects no section, so it ends here with the usage text too.
  if (!opts.any_section()) {
    usage(argv[0]);
    return 0;
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which run() then
  // refuses.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    std::fprintf(stderr, "cannot open files [%s]. ERROR:%d\n", path, e);
    // The exit status is the errno value, saved before fprintf can change it.
    return e;
  }
  int rc = kv::mapcheck::run(fd, opts, stdout, stderr);
  ::close(fd);
  return rc;
}
