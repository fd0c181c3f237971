// INI files read and written as other programs of the appliance do (the configparser
// conventions): sections in file order, option names lower-cased, "key = value" lines,
// multi-line values continued on indented lines, a blank line after each section.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common_utils {

class IniFile {
 public:
  // Throws FileError when the text is not an INI document (an option before any section).
  static IniFile parse(const std::string &text);
  static IniFile load(const std::string &path);  // a missing file gives an empty document

  bool has_section(const std::string &section) const;
  void add_section(const std::string &section);  // no-op when present
  std::optional<std::string> get(const std::string &section, const std::string &option) const;
  void set(const std::string &section, const std::string &option, const std::string &value);
  bool remove_option(const std::string &section, const std::string &option);
  std::vector<std::string> sections() const;

  std::string text() const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
  };
  Section *find(const std::string &name);
  const Section *find(const std::string &name) const;
  std::vector<Section> sections_;
};

}  // namespace common_utils
