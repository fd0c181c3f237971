// groupdump <file> [user]: prints a group-list file, or the group list the library would load
// for one user.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "groupdump_dump.hpp"
#include "kalvor_grouplist.h"

// Maps the file named first and either prints one user's gids or hands the whole map to
// groupdump_dump. Exit status: 1 for missing arguments, 2 when stat fails, 3 when mapping fails, 4
// for an unknown user, 5 when the dump stops early.
int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage:\n%s <filename>\n", argv[0]);
    return 1;
  }
  const char *path = argv[1];
  struct stat st;
  if (::stat(path, &st) != 0) {
    std::perror(path);
    return 2;
  }
  uint32_t size = 0;
  void *map = kalvor_mapfile(path, &size);
  if (!map) return 3;
  // Goes to stderr so that stdout carries only the listing.
  std::fprintf(stderr, "Mapped '%s' at %p size %u\n", path, map, size);

  int status = 0;
  if (argc > 2) {
    const char *user = argv[2];
    int count = 0;
    gid_t *gids = kalvor_getgrouplist(map, size, user, &count);
    if (!gids) {
      std::fprintf(stderr, "User '%s' not found\n", user);
      status = 4;
    } else {
      std::printf("User '%s'", user);
      for (int i = 0; i < count; ++i) std::printf(" %u", static_cast<unsigned>(gids[i]));
      std::printf("\n");
      // The gid list belongs to the caller and is released separately from the map.
      std::free(gids);
    }
  } else {
    if (!groupdump_dump(map, size, stdout, stderr)) status = 5;
  }
  std::fflush(stdout);
  kalvor_unmap(map, size);
  return status;
}
