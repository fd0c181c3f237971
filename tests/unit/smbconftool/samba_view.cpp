/*
 * Reads an smb.conf text in two ways, with a small line parser and through testparm, and lists the
 * settings on which they disagree. What testparm prints goes through the same parser, so both
 * sides become normalised maps. A setting that Samba reported as ignored is skipped, and one
 * missing from the printout is asked for by name. Each check writes the text to a temporary
 * directory, so calls share no state.
 */
#include "samba_view.hpp"

#include <cctype>
#include <sstream>

#include "command_runner.hpp"
#include "test_env.hpp"

namespace smbconf_test {

using common_utils::run_command;

// A run of blanks is only remembered, and becomes one space when another character follows. Blanks
// at both ends therefore vanish: "\tMin  Protocol " gives "min protocol".
std::string norm(const std::string &s) {
  std::string out;
  bool blank = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    // tolower is undefined for negative values, hence the cast for bytes above 127.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

View stated_view(const std::string &text) {
  View view;
  std::string section;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#' || line[b] == ';') continue;
    if (line[b] == '[') {
      section = norm(line.substr(b + 1, line.find(']') - b - 1));
      // Naming the section creates it, so one without settings still appears in the view.
      view[section];
      continue;
    }
    size_t eq = line.find('=');
    // Only the first "=" splits the line: "x = a=b" gives the value "a=b".
    if (eq != std::string::npos) view[section][norm(line.substr(0, eq))] = norm(line.substr(eq + 1));
  }
  return view;
}

namespace {

std::string temp_conf(const kvtest::TempDir &dir, const std::string &text) {
  std::string path = dir / "smb.conf";
  kvtest::write_file(path, text);
  return path;
}

}  // namespace

bool testparm_loads(const std::string &text, View &shown, std::string *error, std::set<std::string> *ignored) {
  kvtest::TempDir dir;
  auto r = run_command({{"testparm", "-s", "-v", temp_conf(dir, text)}});
  // testparm also ends with 1 for a role that misses settings (security = ADS without a realm);
  // the file itself loaded when it says so, and then it shows what it read.
  if (!r.started || r.signal || r.err.find("Loaded services file OK.") == std::string::npos) {
    if (error) *error = r.failure() + "\n" + r.err;
    return false;
  }
  shown = stated_view(r.out);
  if (ignored) {
    const std::string mark = "Global parameter ";
    for (size_t p = r.err.find(mark); p != std::string::npos; p = r.err.find(mark, p + 1)) {
      // The name is what stands between the two fixed parts of the warning.
      size_t end = r.err.find(" found in service section!", p);
      if (end != std::string::npos) ignored->insert(norm(r.err.substr(p + mark.size(), end - p - mark.size())));
    }
    const std::string unknown = "Ignoring unknown parameter \"";
    for (size_t p = r.err.find(unknown); p != std::string::npos; p = r.err.find(unknown, p + 1)) {
      size_t end = r.err.find("\"\n", p + unknown.size());
      // The star keeps unknown names apart from global ones, since differences() skips the first
      // everywhere and the second only outside [global]. The closing mark includes the line end,
      // so a quote inside the name doesn't cut it short.
      if (end != std::string::npos) ignored->insert("*" + norm(r.err.substr(p + unknown.size(), end - p - unknown.size())));
    }
  }
  return true;
}

namespace {
// Values Samba prints in another spelling.
std::string canonical(std::string v) {
  std::erase(v, '"');  // lists come back with their own quoting
  if (v == "yes" || v == "true") return "yes";
  if (v == "no" || v == "false") return "no";
  if (v == "secrets only") return "default";
  return v;
}
}  // namespace

std::string differences(const std::string &text) {
  View shown;
  std::string error;
  std::set<std::string> ignored;
  if (!testparm_loads(text, shown, &error, &ignored)) return "testparm does not load it: " + error;
  kvtest::TempDir dir;
  std::string path = temp_conf(dir, text);
  std::string diff;
  for (const auto &[section, settings] : stated_view(text)) {
    for (const auto &[key, value] : settings) {
      // Samba ignores, with a warning, an unknown name and a global one in a share's section.
      if (ignored.count("*" + key) || (section != "global" && ignored.count(key))) continue;
      std::string got;
      auto s = shown.find(section);
      if (s != shown.end() && s->second.count(key)) {
        got = s->second.at(key);
      } else {
        // The printout may list an alias under its main name, so a missing key is not yet a
        // difference.
        auto r = run_command({{"testparm", "-s", "--section-name", section, "--parameter-name", key, path}});
        got = norm(r.out);
      }
      // The comparison uses the canonical forms, the message the values as they were read.
      if (canonical(got) != canonical(value)) diff += "[" + section + "] " + key + ": file '" + value + "', Samba '" + got + "'\n";
    }
  }
  return diff;
}

}  // namespace smbconf_test
