// permdump: support staff's view of a persisted permission map.
//   -t -f <map>          summary and tree
//   -a -f <map> -p <p>   effective access list of a share-relative path
//   -c -s <size> -d <data>  build a map from a JSON pair (replaces the persisted map)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_manage_perms.h"
#include "kalvor_params.h"
#include "kalvor_perm_map.h"
#include "kalvor_staging.h"
#include "permdump.hpp"

namespace {

int usage(const char *prog) {
  std::printf("%s [-t | --tree ] [ -a | --acl ] [-f | --permmap  <perm map file> ] [ -p | --path <fselem path> ]\n", prog);
  return 255;
}

// The whole file in a heap buffer; NULL (and a message) when it cannot be had.
void *read_map(const char *path, size_t *size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    std::printf("Invalid file %s\n", path);
    return nullptr;
  }
  size_t want = static_cast<size_t>(st.st_size), got = 0;
  auto *buf = static_cast<char *>(std::malloc(want ? want : 1));
  while (buf && got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!buf || got != want) {
    std::free(buf);
    std::printf("Read error %s\n", path);
    return nullptr;
  }
  *size = want;
  return buf;
}

int run_on_map(const char *mapfile, bool tree, bool acl, const char *path, const char *prog) {
  size_t size = 0;
  void *image = read_map(mapfile, &size);
  if (!image) return 255;
  int rc = 0;
  // Every reader checks the signature first: anything else is not a map.
  if (size < KALVOR_BE_HEADER_SIZE || static_cast<const kalvor_be_header_t *>(image)->signature != KALVOR_BE_HEADER_SIGNATURE) {
    std::printf("Invalid permission map %s\n", mapfile);
    std::free(image);
    return 255;
  }
  // The lookups bound every section by the file's real size.
  kv_perm_map_register(image, size);
  if (tree) rc = kv::permdump::print_tree(image, size);
  if (rc == 0 && acl) {
    if (!path) {
      std::printf("Null filesystem elem\n");
      rc = usage(prog);
    } else {
      rc = kv::permdump::print_effective_acl(image, path);
    }
  }
  kv_perm_map_unregister(image);
  std::free(image);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  kv_staging_set_role(KV_STAGING_ROLE_PERMDUMP);
  static const option long_opts[] = {
      {"tree", no_argument, nullptr, 't'},           {"acl", no_argument, nullptr, 'a'},
      {"createbemap", no_argument, nullptr, 'c'},    {"mapfile", required_argument, nullptr, 'f'},
      {"permmap", required_argument, nullptr, 'f'},  // the name the usage text shows
      {"path", required_argument, nullptr, 'p'},     {"sizefile", required_argument, nullptr, 's'},
      {"datafile", required_argument, nullptr, 'd'}, {nullptr, 0, nullptr, 0}};
  bool tree = false, acl = false, create = false;
  const char *mapfile = nullptr, *path = nullptr, *size_file = nullptr, *data_file = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "tacf:p:s:d:", long_opts, nullptr)) != -1) {
    switch (c) {
      case 't': tree = true; break;
      case 'a': acl = true; break;
      case 'c': create = true; break;
      case 'f': mapfile = optarg; break;
      case 'p': path = optarg; break;
      case 's': size_file = optarg; break;
      case 'd': data_file = optarg; break;
      default: return usage(argv[0]);
    }
  }
  if (optind < argc) {
    std::printf("ddddd argci %d optind %d\n", argc, optind);
    return usage(argv[0]);
  }
  if (!create && !mapfile) return usage(argv[0]);

  // Creates an empty block when the daemon has not run; its debug level gates the map code's log.
  read_kalvor_config_attached();
  int rc = create ? kv::permdump::build_map(size_file, data_file) : run_on_map(mapfile, tree, acl, path, argv[0]);
  std::fflush(stdout);
  detach_config_buffer();
  return rc;
}
