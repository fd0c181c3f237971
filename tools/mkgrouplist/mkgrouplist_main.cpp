// mkgrouplist <description|-> <output>
//
// Writes a group-list file from a text description, one item a line:
//   reserved <group-name> <gid>
//   user <user-name> [<gid> ...]
// Blank lines and lines starting with '#' are ignored; names cannot contain white space.
// The output is replaced atomically. Exit status: 0 written, 1 usage, 2 bad description,
// 3 write failure.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "grouplist_writer.hpp"

namespace {

bool parse_gid(const std::string &text, uint32_t *gid) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(text);
  if (v > UINT32_MAX) return false;
  *gid = static_cast<uint32_t>(v);
  return true;
}

bool parse(std::istream &in, const std::string &source, kvfixture::GroupListWriter &w) {
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    auto fail = [&](const char *why) {
      std::fprintf(stderr, "%s:%d: %s\n", source.c_str(), lineno, why);
      return false;
    };
    std::string name, tok;
    if (!(words >> name)) return fail("missing name");
    std::vector<uint32_t> gids;
    while (words >> tok) {
      uint32_t gid;
      if (!parse_gid(tok, &gid)) return fail("group id must be a decimal number below 2^32");
      gids.push_back(gid);
    }
    if (kind == "reserved") {
      if (gids.size() != 1) return fail("a reserved group takes exactly one gid");
      w.reserved(name, gids[0]);
    } else if (kind == "user") {
      w.user(name, gids);
    } else {
      return fail("expected 'reserved' or 'user'");
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage:\n%s <description|-> <output>\n", argv[0]);
    return 1;
  }
  const std::string source = argv[1];
  kvfixture::GroupListWriter writer;
  bool ok;
  if (source == "-") {
    ok = parse(std::cin, "<stdin>", writer);
  } else {
    std::ifstream in(source);
    if (!in) {
      std::fprintf(stderr, "%s: %s\n", source.c_str(), std::strerror(errno));
      return 2;
    }
    ok = parse(in, source, writer);
  }
  if (!ok) return 2;
  if (!writer.write(argv[2])) {
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    return 3;
  }
  return 0;
}
