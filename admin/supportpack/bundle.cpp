/*
 * Provides the fixed tables and text pieces of a support bundle: which directory entries to take,
 * which commands to record, and how times, headings and messages are written. Nothing here copies
 * a file or starts a command. source_dirs lists the directories and SourceDir::takes judges one
 * entry name at a time, while state_commands pairs each argument list with its readable text.
 */
#include "bundle.hpp"

#include <cctype>

#include <fmt/format.h>

namespace supportpack {

std::string bundle_time_text(const std::tm &t) {
  static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day is padded with a blank, which the loop below turns into an underscore like the others:
  // "Tue_Mar__5_09_07_02_2024".
  std::string s = fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", days[t.tm_wday % 7], months[t.tm_mon % 12], t.tm_mday,
                              t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  for (char &c : s) c = (c == ' ' || c == ':') ? '_' : c;
  return s;
}

std::string render_history(const std::string &history) {
  std::string out;
  size_t start = 0;
  while (start < history.size()) {
    size_t end = history.find('\n', start);
    bool has_nl = end != std::string::npos;
    std::string line = history.substr(start, has_nl ? end - start : std::string::npos);
    start = has_nl ? end + 1 : history.size();
    // A stamp is "#" followed by digits alone: "#1700000000" is replaced by a local date, while
    // "#12ab" or a single "#" is copied unchanged.
    bool stamp = line.size() > 1 && line.size() <= 20 && line[0] == '#';
    for (size_t i = 1; stamp && i < line.size(); ++i) stamp = std::isdigit(static_cast<unsigned char>(line[i]));
    if (stamp) {
      std::time_t when = static_cast<std::time_t>(std::stoll(line.substr(1)));
      std::tm local{};
      ::localtime_r(&when, &local);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local);
      line = buf;
    }
    out += line;
    // Added only where the input had one, so a last line without a newline stays that way.
    if (has_nl) out += '\n';
  }
  return out;
}

bool SourceDir::takes(const std::string &entry) const {
  // With both lists empty the whole directory is wanted, as for /var/log.
  if (names.empty() && patterns.empty()) return true;
  for (const auto &n : names) {
    if (n == entry) return true;
  }
  for (const auto &p : patterns) {
    // The pattern may match anywhere in the name, so "config" also takes "old_config.bak"; names
    // above must be equal.
    if (std::regex_search(entry, std::regex(p))) return true;
  }
  return false;
}

const std::vector<SourceDir> &source_dirs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<SourceDir> dirs = {
      {"/kalvor/.log", {}, {}, false},
      {"/orchestrator", {"dv_manifest.json", "dv_manifest.yaml"}, {}, true},
      {"/orchestrator/config", {"settings.json"}, {}, true},
      {"/var/log", {}, {}, true},
      {"/kalvor/.conf", {"host_information", "permission_data_backup.json", "permission.cache", "mul.db", "unsynced_folders.txt"},
       {"mapping", "config"}, true},
      {"/etc/apt/sources.list.d", {}, {"kalvor"}, true},
      {"/etc", {"fstab"}, {}, false},
      {"/var/lib/kalvor-reporting", {"device_events.db"}, {}, false},
  };
  return dirs;
}

std::string describe(const std::vector<SourceDir> &dirs) {
  std::string out = "[";
  for (size_t i = 0; i < dirs.size(); ++i) out += (i ? ", '" : "'") + dirs[i].path + "'";
  return out + "]";
}

std::vector<StateCommand> state_commands() {
  std::vector<StateCommand> cmds;
  auto add = [&](std::vector<std::string> argv) {
    std::string text;
    for (auto &a : argv) text += (text.empty() ? "" : " ") + a;
    // The text is joined before argv is moved from, as the words are gone afterwards.
    cmds.push_back({text, std::move(argv)});
  };
  add({"top", "-n", "1"});
  add({"ps", "-e", "-opid,cmd,rsz,wchan"});
  add({"ps", "-faux"});
  add({"df", "-h"});
  add({"df", "-i"});
  add({"vmstat"});
  // The empty argument list marks an entry with no program to run; its text is the history file.
  cmds.push_back({kHistoryFile, {}});
  add({"ifconfig", "eth0"});
  add({"cat", "/etc/resolv.conf"});
  add({"cat", "/etc/samba/smb.conf"});
  add({"cat", "/etc/fstab"});
  add({"ipcs"});
  add({"netstat", "-a"});
  add({"testparm", "--suppress-prompt", "--verbose"});
  add({"smbstatus"});
  add({"apt-cache", "policy"});
  for (const char *pkg : {"zrt", "sync", "orchestrator", "kalvor-audit"}) add({"apt-cache", "policy", pkg});
  return cmds;
}

std::string header(const std::string &command_text) {
  return std::string(21, '=') + " '" + command_text + "' " + std::string(22, '=') + "\n";
}

// Bold bright green; the closing reset code keeps the colour from running into later output.
std::string info(const std::string &text) { return "\033[92m\033[1m" + text + "\033[0m"; }
std::string error(const std::string &text) { return "\033[91m\033[1m" + text + "\033[0m"; }

}  // namespace supportpack
