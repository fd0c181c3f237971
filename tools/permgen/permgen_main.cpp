// permgen --tree <description|-> <size-file> <data-file>
// permgen --random <elements> [--aces <mean>] [--fanout <n>] [--seed <n>] <size-file> <data-file>
//
// Writes a permission file pair as the synchronisation service does: from a tree description
// (see permgen.hpp for its form) or a random tree. Prints the totals and the image size.
// Exit status: 0 written, 1 usage, 2 bad description, 3 write failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "permgen.hpp"

namespace {

int usage() {
  std::cerr << "usage: permgen --tree <description|-> <size-file> <data-file>\n"
               "       permgen --random <elements> [--aces <mean>] [--fanout <n>] [--seed <n>] <size-file> "
               "<data-file>\n";
  return 1;
}

bool number(const char *s, unsigned long long *v) {
  char *end = nullptr;
  errno = 0;
  *v = std::strtoull(s, &end, 10);
  return s[0] && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  kvgen::Totals totals;
  std::string err;
  bool ok = false;
  if (mode == "--tree" && argc == 5) {
    std::stringstream text;
    if (std::string(argv[2]) == "-") {
      text << std::cin.rdbuf();
    } else {
      std::ifstream in(argv[2]);
      if (!in) {
        std::cerr << "permgen: cannot read " << argv[2] << "\n";
        return 2;
      }
      text << in.rdbuf();
    }
    kvgen::Node root;
    if (!kvgen::parse_tree(text.str(), &root, &err)) {
      std::cerr << "permgen: " << err << "\n";
      return 2;
    }
    ok = kvgen::write_tree_pair(root, argv[3], argv[4], {}, &totals, &err);
  } else if (mode == "--random") {
    kvgen::RandomSpec spec;
    unsigned long long v = 0;
    if (!number(argv[2], &v) || v == 0) return usage();
    spec.elements = v;
    int i = 3;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
      std::string opt = argv[i];
      if (opt == "--aces") {
        spec.aces_per_element = std::atof(argv[i + 1]);
      } else if (opt == "--fanout" && number(argv[i + 1], &v) && v > 0 && v <= UINT32_MAX) {
        spec.max_fanout = static_cast<uint32_t>(v);
      } else if (opt == "--seed" && number(argv[i + 1], &v) && v <= UINT32_MAX) {
        spec.seed = static_cast<uint32_t>(v);
      } else {
        return usage();
      }
    }
    if (argc - i != 2) return usage();
    ok = kvgen::write_random_pair(spec, argv[i], argv[i + 1], {}, &totals, &err);
  } else {
    return usage();
  }
  if (!ok) {
    std::cerr << "permgen: " << err << "\n";
    return 3;
  }
  std::printf("elements %llu aces %llu namelen %llu image %llu bytes\n",
              static_cast<unsigned long long>(totals.fselems), static_cast<unsigned long long>(totals.aces),
              static_cast<unsigned long long>(totals.namelen), static_cast<unsigned long long>(totals.image_size()));
  return 0;
}
