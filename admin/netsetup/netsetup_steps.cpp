/*
 * Turns command output, typed answers and settings into names, verdicts and file text, with no
 * state kept between calls. The checks return the failure text and leave it to the caller to stop.
 * The text builders insert their arguments as given, so values have to be checked before they are
 * passed in.
 */
#include "netsetup_steps.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace netsetup {

namespace {
std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::vector<std::string> interfaces_of(const std::string &output) {
  std::vector<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // "2: eth0@if7: <BROADCAST,...> ..."
    size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    size_t b = line.find(": ", a + 2);
    if (b == std::string::npos) continue;
    // In the example a is 1 and b is 11, so the 8 characters from position 3 give "eth0@if7".
    // Without an "@", find gives npos and the next line keeps the whole name.
    std::string name = line.substr(a + 2, b - a - 2);
    name = name.substr(0, name.find('@'));
    if (!name.empty() && lower(name) != "lo") names.push_back(name);
  }
  return names;
}

std::optional<std::string> check_not_empty(const std::string &answer) {
  if (answer.empty()) return "Input is empty";
  return std::nullopt;
}

std::optional<std::string> check_ipv4(const std::string &answer) {
  if (auto e = check_not_empty(answer)) return e;
  in_addr addr{};
  // inet_pton takes only the dotted-quad form with decimal parts of at most 255.
  if (inet_pton(AF_INET, answer.c_str(), &addr) != 1) return "Invalid IP specified";
  return std::nullopt;
}

std::optional<std::string> find_interface(const std::string &answer, const std::vector<std::string> &interfaces) {
  for (const auto &i : interfaces) {
    if (lower(i) == lower(answer)) return i;
  }
  return std::nullopt;
}

std::string interface_file_text(const std::string &iface, const std::string &mode, const Settings &settings) {
  std::string text = "auto " + iface + "\niface " + iface + " inet " + mode + "\n\t";
  // The text already ends in a newline and a tab, so the first setting needs no separator. The
  // last one gets no newline after it.
  for (size_t i = 0; i < settings.size(); ++i) text += (i ? "\n\t" : "") + settings[i].first + " " + settings[i].second;
  return text;
}

std::string without_iface_lines(const std::string &text, const std::string &iface) {
  // The trailing " inet" closes the name: a search for eth1 doesn't match a line for eth10.
  std::string needle = "iface " + iface + " inet", out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    // The line keeps its newline, so the remaining text is copied byte for byte, including a last
    // line without one.
    std::string line = text.substr(start, next - start);
    if (line.find(needle) == std::string::npos) out += line;
    start = next;
  }
  return out;
}

std::string resolver_addition(const std::string &dns1, const std::string &dns2) {
  return "\nnameserver " + dns1 + "\nnameserver " + dns2;
}

std::string dhclient_addition(const std::string &dns1, const std::string &dns2) {
  return "prepend domain-name-servers " + dns1 + ", " + dns2 + ";\n";
}

// Terminal codes: 1 is bold, 31 to 33 choose the text colour, 40 is a black background, and the
// closing 0 resets them all.
std::string red(const std::string &text) { return "\033[1;31;40m" + text + "\033[0m"; }
std::string green(const std::string &text) { return "\033[1;32;40m" + text + "\033[0m"; }
std::string yellow(const std::string &text) { return "\033[1;33;40m" + text + "\033[0m"; }

}  // namespace netsetup
