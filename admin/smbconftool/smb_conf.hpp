// The appliance's Samba configuration as smbconftool sees it: the three sections it manages
// (global, the data share, TEST), the required settings per authentication mode from the
// shipped properties file, the merge that adds them without undoing the administrator's
// choices, and the writer. Everything here works on text and maps; main.cpp only wires files
// and messages, so each decision can be tested without processes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace smbconf {

// Insertion-ordered map: smb.conf sections and settings keep the order they were read in, and a
// key that is set again keeps its first position.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  V *find(const std::string &key) {
    for (auto &e : entries_) if (e.first == key) return &e.second;
    return nullptr;
  }
  const V *find(const std::string &key) const {
    for (auto &e : entries_) if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(const std::string &key) const { return find(key) != nullptr; }
  V &operator[](const std::string &key) {
    if (V *v = find(key)) return *v;
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  void set(const std::string &key, V value) { (*this)[key] = std::move(value); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const OrderedMap &o) const { return entries_ == o.entries_; }

 private:
  std::vector<Entry> entries_;
};

using Settings = OrderedMap<std::string>;         // key -> value
using SambaConfig = OrderedMap<Settings>;         // section -> settings
using PropertiesSection = OrderedMap<Settings>;   // block ("AD", "LOCAL", "COMMON") -> settings

// A failure with the text the tool prints before ending with status 1.
class ConfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Mode { AD = 0, LOCAL = 1, AD_TO_LOCAL = 2, LOCAL_TO_AD = 3 };

struct ModeInfo {
  std::string text;  // the properties block that applies ("AD" or "LOCAL")
  bool switched;     // the authentication mode changes: global and TEST are rebuilt
};
std::optional<ModeInfo> mode_info(long number);

inline const std::vector<std::string> kOverrideKeys = {
    "min protocol", "fruit:metadata", "client max protocol", "client min protocol",
    "restrict anonymous", "max protocol", "fruit:encoding"};
inline const std::vector<std::string> kPreserveKeys = {
    "vfs objects", "smb encrypt", "kalvor:enable audit", "admin users", "force user", "force group",
    "server signing"};

// One top-level section ({global}, {ZRT} or {TEST}, any case) of the properties text; empty when
// the section is missing or has no block.
PropertiesSection read_properties_section(const std::string &text, const std::string &section);

// The handled sections (exact names) of an smb.conf text; other sections are dropped.
SambaConfig parse_samba_config(const std::string &text, const std::vector<std::string> &handled);

// Merges the blocks of `props` that apply to `mode_text` into `section`. Gives false (after
// printing why to `messages`) when there is nothing to merge.
bool update_samba_dict(Settings &section, const PropertiesSection &props, const std::string &mode_text,
                       bool switched, std::vector<std::string> &messages);

// The whole smb.conf text: global first, then the other sections in map order; the share's
// section always names a force user; no newline at the end.
std::string render_smb_conf(const SambaConfig &config, const std::string &share);

// Refuses (ConfError) a configuration that Samba would not read back as written: line breaks or
// other control characters, a key that Samba would take for a section or a comment, a value whose
// trailing backslash would swallow the next line, a share name that breaks its section line.
void check_writable(const SambaConfig &config);
void check_share_name(const std::string &share);

// Splits name=value (exactly one "="; nothing stripped). Throws ConfError "wrong parameters
// format" otherwise.
std::pair<std::string, std::string> split_pair(const std::string &pair);

// The tool's two actions on texts. Both throw ConfError with the message to print; `printed`
// collects the progress and warning lines in order.
struct Inputs {
  std::optional<std::string> smb_conf;  // nullopt: the file is missing
  std::string properties;
  std::string share;
};
std::string merge_for_mode(const Inputs &in, long mode_number, std::vector<std::string> &printed);
std::string set_parameters(const Inputs &in, const std::string &section,
                           const std::vector<std::string> &pairs, std::vector<std::string> &printed);

}  // namespace smbconf
