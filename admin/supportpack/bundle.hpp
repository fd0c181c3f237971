// What goes into a support bundle and how its parts are named and rendered (no processes here).
#pragma once

#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace supportpack {

// "Sun_Dec__6_16_02_23_2026": weekday, month, blank-padded day, time and year with every blank
// and colon turned into an underscore.
std::string bundle_time_text(const std::tm &local);

// Root's shell history with each timestamp line ("#" and seconds since the epoch) shown as a
// date; every other line is copied as text.
std::string render_history(const std::string &history);

// One source folder of the bundle: which entries are taken (exact names or regular-expression
// searches; none of either = every entry) and whether taken folders are copied whole.
struct SourceDir {
  std::string path;
  std::vector<std::string> names;
  std::vector<std::string> patterns;
  bool descend;
  bool takes(const std::string &entry) const;
};
const std::vector<SourceDir> &source_dirs();
std::string describe(const std::vector<SourceDir> &dirs);  // the table as a bracketed list

// The commands whose outputs make up systemstate, in order ("" argv = the history step).
struct StateCommand {
  std::string text;
  std::vector<std::string> argv;
};
std::vector<StateCommand> state_commands();
inline constexpr const char *kHistoryFile = "/root/.bash_history";

std::string header(const std::string &command_text);

// Terminal colours of the tool's messages.
std::string info(const std::string &text);
std::string error(const std::string &text);

}  // namespace supportpack
