/*
 * Turns smb.conf and properties text into ordered maps, changes the maps and writes a complete
 * smb.conf text back. merge_for_mode reads the three properties sections and then smb.conf, and
 * lets update_samba_dict merge each pair; set_parameters leaves the properties out and sets the
 * given pairs directly. Both check the share name before reading smb.conf and end in finish, where
 * check_writable has to pass before render_smb_conf produces text. Failures travel as ConfError,
 * so a caller gets a whole text or none. Nothing is remembered between calls.
 */
#include "smb_conf.hpp"

#include <algorithm>
#include <cctype>

#include "file_ops.hpp"
#include "tool_log.hpp"

namespace smbconf {

namespace {

using common_utils::printable;
using common_utils::strip;

bool starts_with(const std::string &s, char c) { return !s.empty() && s.front() == c; }
bool ends_with(const std::string &s, char c) { return !s.empty() && s.back() == c; }

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_one_of(const std::string &key, const std::vector<std::string> &keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give a and b. An empty line in the
// middle is kept, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool has_control(const std::string &s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a value below
    // 0x20; the cast keeps non-ASCII text acceptable.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

const char *const kForceUser = "force user";

}  // namespace

// The text names the block for the mode that holds afterwards: 2 goes from AD to LOCAL, so it
// gives LOCAL with switched set.
std::optional<ModeInfo> mode_info(long number) {
  switch (number) {
    case 0: return ModeInfo{"AD", false};
    case 1: return ModeInfo{"LOCAL", false};
    case 2: return ModeInfo{"LOCAL", true};
    case 3: return ModeInfo{"AD", true};
    default: return std::nullopt;
  }
}

// Two variables carry the state from line to line: inside tells whether the last {section} line
// matched, block points at the settings of the last [block] line in it. A section that stands
// twice adds its blocks to the same result. Block names keep their case because update_samba_dict
// compares them exactly.
PropertiesSection read_properties_section(const std::string &text, const std::string &section) {
  PropertiesSection result;
  const std::string wanted = lower(section);
  bool inside = false;
  Settings *block = nullptr;
  for (const std::string &raw : split_lines(text)) {
    std::string line = strip(raw);
    if (line.empty() || starts_with(line, '#')) continue;
    if (starts_with(line, '{') && ends_with(line, '}')) {
      inside = lower(line.substr(1, line.size() - 2)) == wanted;
      block = nullptr;  // settings before a section's first block are ignored
      continue;
    }
    if (!inside) continue;
    if (starts_with(line, '[') && ends_with(line, ']')) {
      // Adding an entry can move the map's storage, so the pointer is taken afresh at each block
      // line; until the next one only the block's own settings grow.
      block = &result[line.substr(1, line.size() - 2)];
      *block = Settings{};  // a block that stands twice keeps its last occurrence
      continue;
    }
    size_t eq = line.find('=');
    // Only the first "=" splits: "a = b = c" gives the value "b = c".
    if (block && eq != std::string::npos) block->set(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
  }
  return result;
}

SambaConfig parse_samba_config(const std::string &text, const std::vector<std::string> &handled) {
  SambaConfig config;
  Settings *current = nullptr;
  for (const std::string &raw : split_lines(text)) {
    std::string line = strip(raw);
    if (line.empty() || starts_with(line, '#') || starts_with(line, ';')) continue;
    if (starts_with(line, '[') && ends_with(line, ']')) {
      std::string name = line.substr(1, line.size() - 2);
      // Cleared before the name is looked at, so the lines of an unhandled section are dropped
      // instead of landing in the section before it.
      current = nullptr;
      if (is_one_of(name, handled)) {
        current = &config[name];
        *current = Settings{};  // only the last occurrence of a section counts
      }
      continue;
    }
    size_t eq = line.find('=');
    if (current && eq != std::string::npos) current->set(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
  }
  return config;
}

// Changes section in place, taking the blocks in their properties order. Without a switch, a
// section with "max protocol = SMB2" takes SMB3 from the properties because that is an override
// key; other present keys stay and missing ones are added. With a switch, or when the section
// starts empty, the properties replace what is there except for preserve keys.
bool update_samba_dict(Settings &section, const PropertiesSection &props, const std::string &mode_text,
                       bool switched, std::vector<std::string> &messages) {
  if (props.empty()) {
    messages.push_back("update_samba_dict: smb_dict_section is empty cannot continue");
    return false;
  }
  // Decided once: keys added by an earlier block count as present for the later ones, so
  // without a switch the first block that names a key decides it (the last for override keys),
  // and with a switch the last block decides except for preserve keys already present.
  const bool keep_admin_values = !switched && !section.empty();
  for (const auto &[block_name, block] : props) {
    if (block_name != mode_text && block_name != "COMMON") continue;
    for (const auto &[key, value] : block) {
      std::string *present = section.find(key);
      if (keep_admin_values) {
        if (!present) {
          section.set(key, value);
        } else if (is_one_of(key, kOverrideKeys)) {
          messages.push_back("update_samba_dict: key=" + key + " is to be overridden will override with new value.");
          *present = value;
        }
      } else if (!(present && is_one_of(key, kPreserveKeys))) {
        section.set(key, value);
      }
    }
  }
  return true;
}

std::string render_smb_conf(const SambaConfig &config, const std::string &share) {
  bool hide_force_user = false;
  if (const Settings *global = config.find("global")) {
    const std::string *trusted = global->find("allow trusted domains");
    hide_force_user = trusted && *trusted == "no";
  }
  // Samba takes a line that starts with "#" for a comment: a hidden force user stays visible
  // to the administrator but has no effect.
  const std::string force_prefix = hide_force_user ? "#" : "";
  std::vector<std::string> lines;
  auto write_section = [&](const std::string &name, const Settings &settings) {
    lines.push_back("[" + name + "]");
    bool default_force_user = false;
    if (name == share) {
      const std::string *fu = settings.find(kForceUser);
      // Only the share gets the default. With a value such as bob no default line is written, and
      // the loop prints bob at the key's own place.
      default_force_user = !fu || fu->empty();
      if (default_force_user) lines.push_back(force_prefix + "\tforce user = root");
    }
    for (const auto &[key, value] : settings) {
      if (key == kForceUser) {
        // An empty force user would come after the default and cancel it.
        if (default_force_user) continue;
        lines.push_back(force_prefix + "\t" + key + " = " + value);
      } else {
        lines.push_back("\t" + key + " = " + value);
      }
    }
  };
  if (const Settings *global = config.find("global")) write_section("global", *global);
  for (const auto &[name, settings] : config) {
    if (name != "global") write_section(name, settings);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// The name becomes a [section] line, so brackets and control characters would break it. global and
// TEST are sections of their own here and Samba ignores case in section names, so a share called
// "Test" would collide.
void check_share_name(const std::string &share) {
  if (share.empty() || has_control(share) || share.find_first_of("[]") != std::string::npos ||
      lower(share) == "global" || lower(share) == "test") {
    throw ConfError("invalid share name '" + printable(share) + "'");
  }
}

void check_writable(const SambaConfig &config) {
  for (const auto &[section, settings] : config) {
    for (const auto &[key, value] : settings) {
      std::string where = "[" + printable(section) + "] '" + printable(key) + "'";
      if (has_control(key) || has_control(value)) {
        throw ConfError("refusing " + where + ": a line break or control character would change smb.conf");
      }
      // Samba skips blanks before a key, so an indented "#" would still make the line a comment.
      std::string k = strip(key);
      if (k.empty() || k.front() == '[' || k.front() == '#' || k.front() == ';') {
        throw ConfError("refusing " + where + ": Samba would not read it as a parameter name");
      }
      if (ends_with(strip(value), '\\')) {
        throw ConfError("refusing " + where + ": a trailing backslash would join the next line to the value");
      }
    }
  }
}

// "a=" gives an empty value and passes; "=b" gives an empty key, which check_writable refuses
// later; "a=b=c" throws here.
std::pair<std::string, std::string> split_pair(const std::string &pair) {
  size_t eq = pair.find('=');
  if (eq == std::string::npos || pair.find('=', eq + 1) != std::string::npos) throw ConfError("wrong parameters format");
  return {pair.substr(0, eq), pair.substr(eq + 1)};
}

namespace {

SambaConfig read_smb_conf(const Inputs &in, std::vector<std::string> &printed) {
  if (!in.smb_conf) {
    printed.push_back("no such file can found");
    throw ConfError("parse_samba_config_file did not succeed will exit");
  }
  // These three are all that the written text can contain: other sections and the comment lines of
  // the old file are not carried over.
  return parse_samba_config(*in.smb_conf, {"global", in.share, "TEST"});
}

std::string finish(const SambaConfig &config, const std::string &share) {
  check_writable(config);
  return render_smb_conf(config, share);
}

}  // namespace

std::string merge_for_mode(const Inputs &in, long mode_number, std::vector<std::string> &printed) {
  auto mode = mode_info(mode_number);
  if (!mode) throw ConfError("unknown mode received camnnot continue");
  check_share_name(in.share);

  // The properties name the share's section ZRT whatever the share is called.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"global", "global"}, {"ZRT", in.share}, {"TEST", "TEST"}};
  // Entry i belongs to row i of sections, and the merge loop relies on that pairing. All are read
  // before smb.conf, so an incomplete properties text fails first.
  std::vector<PropertiesSection> props;
  for (const auto &[prop_name, conf_name] : sections) {
    printed.push_back("reading section " + prop_name + " of the properties");
    props.push_back(read_properties_section(in.properties, prop_name));
    if (props.back().empty()) {
      throw ConfError("read_section_from_properties_file did not succeed for " + prop_name + " will exit");
    }
  }

  SambaConfig read = read_smb_conf(in, printed);
  SambaConfig result;
  if (mode->switched) {
    Settings *share = read.find(in.share);
    if (!share) {
      printed.push_back("section [" + printable(in.share) + "] not found in smb.conf");
      throw ConfError("update_samba_dict returns an error for ZRT section");
    }
    // Starting empty, global and TEST take all their settings from the properties, and none from
    // the old mode can linger. The share is copied instead, so its preserve keys and the keys that
    // the properties do not name survive.
    result["global"];
    result["TEST"];
    result[in.share] = *share;
  } else {
    result = read;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto &[prop_name, conf_name] = sections[i];
    Settings *target = result.find(conf_name);
    // After a switch all three targets exist; without one, a section absent from smb.conf ends the
    // merge instead of being created.
    if (!target) printed.push_back("section [" + printable(conf_name) + "] not found in smb.conf");
    if (!target || !update_samba_dict(*target, props[i], mode->text, mode->switched, printed)) {
      throw ConfError("update_samba_dict returns an error for " + prop_name + " section");
    }
  }
  return finish(result, in.share);
}

std::string set_parameters(const Inputs &in, const std::string &section, const std::vector<std::string> &pairs,
                           std::vector<std::string> &printed) {
  check_share_name(in.share);
  SambaConfig config = read_smb_conf(in, printed);
  std::vector<std::pair<std::string, std::string>> parsed;
  // Every pair is split before the first is reported or set, so a malformed one leaves no
  // "setting" lines behind.
  for (const auto &p : pairs) parsed.push_back(split_pair(p));
  Settings *target = config.find(section);
  if (!target) throw ConfError("section [" + printable(section) + "] not found in smb.conf");
  for (auto &[key, value] : parsed) {
    printed.push_back("setting [" + printable(section) + "] " + printable(key) + " = " + printable(value));
    target->set(key, value);
  }
  return finish(config, in.share);
}

}  // namespace smbconf
