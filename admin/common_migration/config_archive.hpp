// The exported configuration archive is outside input: nothing in it may name a place outside the
// working folder, and nothing unpacked may be a link that would redirect a later read or copy.
#pragma once

#include <string>
#include <vector>

namespace common_migration {

inline constexpr const char *kWorkingFolder = "/kalvor/.migration_configs";
inline constexpr const char *kCompletionMarker = "/kalvor/.conf/.setup_complete";

// An archive member name that stays inside the folder it is unpacked in: relative, without ".."
// components or control characters.
bool is_safe_member_name(const std::string &name);
// Lists the archive (tar -tzf), refuses unsafe member names, unpacks it into `folder` (made when
// missing) without owners from the archive, then refuses any link in what was unpacked.
void unpack_archive(const std::string &archive, const std::string &folder);

struct CopyEntry {
  std::string name;  // base name in the working folder
  std::string dest;
};
// The inputs a config-only migration copies over the appliance's own.
const std::vector<CopyEntry> &copied_inputs();
inline const CopyEntry kAdPasswordInput{"mapping_crypted_pass.cfg", "/kalvor/.conf/mapping_crypted_pass.cfg"};

// Checks that every entry is a regular file in `folder` (ConfigMissingError "Config {} doesn't
// exists" for the first one that is not), then copies them, logging each place replaced.
void copy_inputs(const std::string &folder, const std::vector<CopyEntry> &entries);

// Creates the completion marker; fails when it is already there.
void create_completion_marker(const std::string &path = kCompletionMarker);
void remove_working_folder(const std::string &folder);

}  // namespace common_migration
