/*
 * Reads INI text into ordered sections and options, lets callers query and change them, and writes
 * them out again. Section names match exactly, while option names are lower-cased both on parsing
 * and on access. Comments are not stored, so parse followed by text() loses them, but order and
 * multi-line values are kept.
 */
#include "ini_file.hpp"

#include <algorithm>
#include <cctype>

#include "file_ops.hpp"

namespace common_utils {

namespace {

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string rstrip(const std::string &s) {
  size_t e = s.find_last_not_of(" \t\r\f\v");
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

size_t indent_of(const std::string &line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

}  // namespace

IniFile IniFile::parse(const std::string &text) {
  IniFile ini;
  // cur and value point into vectors that may reallocate: cur is looked up again after
  // add_section, and value is cleared before another option is appended.
  Section *cur = nullptr;
  std::string *value = nullptr;  // the value that indented lines continue
  size_t value_indent = 0;
  size_t start = 0, lineno = 0;
  // Text ending in '\n' yields one more, empty line at start == text.size(); after the last line
  // start lies past the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineno;
    std::string stripped = strip(line);
    bool comment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
    size_t indent = indent_of(line);
    // A comment line inside a value is skipped without ending the value.
    if (stripped.empty() || comment) {
      // Blank lines inside a value are kept; the value's trailing ones are dropped at the end.
      if (value && stripped.empty()) *value += "\n";
      if (start > text.size()) break;
      continue;
    }
    // Measured against the option's own indent: "key = a" followed by a deeper "b" gives "a\nb",
    // and a deeper line is a continuation even if it contains '='.
    if (value && indent > value_indent) {
      *value += "\n" + stripped;
      continue;
    }
    if (value) *value = rstrip(*value), value = nullptr;
    // A header counts only at column 0. When a name is repeated, the later options join the
    // section already there.
    if (stripped.front() == '[' && stripped.back() == ']' && indent == 0) {
      std::string name = stripped.substr(1, stripped.size() - 2);
      ini.add_section(name);
      cur = ini.find(name);
      continue;
    }
    if (!cur) throw FileError("File contains no section headers (line " + std::to_string(lineno) + ")");
    // The first of either separator splits: "Path = a:b" gives key path and value a:b. Without
    // one, the whole line is the key and the value is empty.
    size_t eq = stripped.find_first_of("=:");
    std::string key = lower(strip(stripped.substr(0, eq)));
    std::string val = eq == std::string::npos ? "" : strip(stripped.substr(eq + 1));
    auto it = std::find_if(cur->options.begin(), cur->options.end(), [&](auto &o) { return o.first == key; });
    if (it == cur->options.end()) {
      cur->options.emplace_back(key, val);
      value = &cur->options.back().second;
    } else {
      // A repeated option keeps its first place and takes the last value.
      it->second = val;
      value = &it->second;
    }
    value_indent = indent;
    if (start > text.size()) break;
  }
  for (auto &s : ini.sections_) {
    for (auto &o : s.options) {
      while (!o.second.empty() && o.second.back() == '\n') o.second.pop_back();
    }
  }
  return ini;
}

IniFile IniFile::load(const std::string &path) {
  // A missing file counts as an empty configuration; one that exists but cannot be read throws.
  if (!path_exists(path)) return IniFile{};
  return parse(read_text_file(path));
}

IniFile::Section *IniFile::find(const std::string &name) {
  for (auto &s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const IniFile::Section *IniFile::find(const std::string &name) const {
  return const_cast<IniFile *>(this)->find(name);
}

bool IniFile::has_section(const std::string &section) const { return find(section) != nullptr; }

void IniFile::add_section(const std::string &section) {
  if (!find(section)) sections_.push_back({section, {}});
}

// nullopt means that the section or option is absent; an option written without a value gives an
// empty string.
std::optional<std::string> IniFile::get(const std::string &section, const std::string &option) const {
  const Section *s = find(section);
  if (!s) return std::nullopt;
  std::string key = lower(option);
  for (auto &o : s->options) {
    if (o.first == key) return o.second;
  }
  return std::nullopt;
}

void IniFile::set(const std::string &section, const std::string &option, const std::string &value) {
  add_section(section);
  Section *s = find(section);
  std::string key = lower(option);
  for (auto &o : s->options) {
    if (o.first == key) {
      o.second = value;
      return;
    }
  }
  s->options.emplace_back(key, value);
}

bool IniFile::remove_option(const std::string &section, const std::string &option) {
  Section *s = find(section);
  if (!s) return false;
  std::string key = lower(option);
  auto it = std::find_if(s->options.begin(), s->options.end(), [&](auto &o) { return o.first == key; });
  if (it == s->options.end()) return false;
  s->options.erase(it);
  return true;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> names;
  for (auto &s : sections_) names.push_back(s.name);
  return names;
}

std::string IniFile::text() const {
  std::string out;
  for (auto &s : sections_) {
    out += "[" + s.name + "]\n";
    for (auto &o : s.options) {
      std::string v;
      // The tab makes further lines continuations for parse: "a\n\nb" is written as a, a lone tab,
      // then tab and b, and reads back unchanged.
      for (char c : o.second) v += c == '\n' ? std::string("\n\t") : std::string(1, c);
      out += o.first + " = " + v + "\n";
    }
    // parse first adds this blank line to the section's last value, then trims it in its closing
    // loop.
    out += "\n";
  }
  return out;
}

}  // namespace common_utils
