// permflatten <data file>: prints every node of a permission data file with its full path and
// its user and group entries, for reading the cloud's permissions without building a map.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "permflatten_walk.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    const char *slash = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    std::printf("usage: ./%s <path to permission json file>\n", slash ? slash + 1 : (argv[0] ? argv[0] : "permflatten"));
    return 1;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::parse(in);
    kv::permflatten::flatten(data, stdout);
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
