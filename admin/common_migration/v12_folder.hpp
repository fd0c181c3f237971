// The folder an earlier step of a version 12 appliance's move leaves on the data volume. It is
// read as outside input: only regular files are taken, never links, so nothing in it can make
// the migration read or overwrite a file elsewhere.
#pragma once

#include <string>
#include <vector>

namespace common_migration {

inline constexpr const char *kV12Folder = "/kalvor/.conf/.migrate12";

// Files the folder must hold, and those of them copied into /etc/kalvor.
const std::vector<std::string> &v12_required_files();
const std::vector<std::string> &v12_copied_files();

// Throws ConfigMissingError "Config {} doesn't exists" naming the first required file that is
// missing, or "Config {} is not a regular file" for a link or anything else.
void check_required_files(const std::string &folder, const std::vector<std::string> &names);
// "Copy configs...", then each entry of `folder` that is one of `names` copied into `dest_dir`
// under the same name ("Copy {} to {}").
void copy_configs(const std::string &folder, const std::vector<std::string> &names, const std::string &dest_dir);

}  // namespace common_migration
