/*
 * Rewrites configuration text and parses tool output for the reset, working on strings alone; no
 * file is opened here. The line-based edits share map_lines, which walks the text and lets a
 * callback keep, replace or drop each line. The share rename scans the whole text instead, and the
 * other functions each derive one value from their input.
 */
#include "reset_steps.hpp"

#include <cctype>
#include <regex>

#include "file_ops.hpp"

namespace cfgreset {

std::optional<std::string> controller_of(const std::string &ldap_url) {
  static const std::regex pattern(R"(ldap\w*://([A-Za-z0-9_.\-]+))");
  std::smatch m;
  if (!std::regex_search(ldap_url, m, pattern)) return std::nullopt;
  return m[1].str();
}

std::string saved_user_of(const std::string &output) {
  std::string s = common_utils::strip(output);
  size_t slash = s.rfind('\\');
  return common_utils::strip(slash == std::string::npos ? s : s.substr(slash + 1));
}

namespace {
// A dropped line takes its newline with it, and a last line without one gets none: dropping "a"
// from "a\nb" leaves "b".
template <typename F>
std::string map_lines(const std::string &text, F f) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool nl = end != std::string::npos;
    auto line = f(text.substr(start, nl ? end - start : std::string::npos));
    if (line) out += *line + (nl ? "\n" : "");
    start = nl ? end + 1 : text.size();
  }
  return out;
}
}  // namespace

std::string reset_nsswitch(const std::string &text) {
  return map_lines(text, [](const std::string &line) -> std::optional<std::string> {
    if (line.rfind("passwd", 0) == 0) return "passwd:\t\tfiles systemd";
    if (line.rfind("group", 0) == 0) return "group:\t\tfiles systemd";
    if (line.rfind("shadow", 0) == 0) return "shadow:\t\tfiles";
    return line;
  });
}

std::string without_lines_containing(const std::string &text, const std::string &needle) {
  return map_lines(text, [&](const std::string &line) -> std::optional<std::string> {
    // An empty needle is found in every line, so without this test it would empty the whole text.
    if (!needle.empty() && line.find(needle) != std::string::npos) return std::nullopt;
    return line;
  });
}

std::string rename_share(const std::string &smb_conf, const std::string &old_name, const std::string &new_name) {
  std::string from = "[" + old_name + "]", to = "[" + new_name + "]", out;
  size_t pos = 0;
  for (;;) {
    size_t hit = smb_conf.find(from, pos);
    if (hit == std::string::npos) break;
    out += smb_conf.substr(pos, hit - pos) + to;
    // Going on behind the hit in the source text means an inserted name is not searched again,
    // even if it contains the old one.
    pos = hit + from.size();
  }
  return out + smb_conf.substr(pos);
}

bool is_local_mode(const std::optional<std::string> &mode) {
  if (!mode) return true;
  std::string m = *mode;
  for (char &c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "local";
}

}  // namespace cfgreset
