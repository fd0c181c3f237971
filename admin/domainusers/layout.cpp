#include "layout.hpp"

#include <sstream>

#include "file_ops.hpp"

namespace domainusers {

std::optional<std::string> zrt_path_from_shares(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  bool in_zrt = false;
  while (std::getline(in, line)) {
    std::string s = common_utils::strip(line);
    if (s.empty() || s[0] == '#') continue;
    if (s[0] == '[') {
      in_zrt = s == "[ZRT]";
      continue;
    }
    if (!in_zrt) continue;
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    if (common_utils::strip(s.substr(0, eq)) != "path") continue;
    std::string value = common_utils::strip(s.substr(eq + 1));
    // The path becomes the root of files this tool writes and deletes as root: only an
    // absolute path without parent steps is taken.
    if (value.empty() || value[0] != '/' || value.find("/../") != std::string::npos ||
        (value.size() >= 3 && value.compare(value.size() - 3, 3, "/..") == 0)) {
      return std::nullopt;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return std::nullopt;
}

}  // namespace domainusers
