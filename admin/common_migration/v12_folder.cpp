/*
 * Checks a version 12 folder for its files and copies a chosen subset elsewhere. The two name
 * lists feed the two functions, which work on whatever folder and names they are given.
 * `copy_configs` does not notice a listed file that is missing, so `check_required_files` has to
 * run first where completeness matters.
 */
#include "v12_folder.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "migration.hpp"

namespace fs = std::filesystem;

namespace common_migration {

const std::vector<std::string> &v12_required_files() {
  static const std::vector<std::string> names = {".permbe_map", "groupmap_refresh", "permission_refresh",
                                                 "sharename.txt", "kalvor_hostd_property.conf", "hosts",
                                                 "resolv.conf", "smb.conf", "ifcfg-eth0", "hostname"};
  return names;
}

// Each name here is also in the required list, so a passed check covers all files to be copied.
const std::vector<std::string> &v12_copied_files() {
  static const std::vector<std::string> names = {".permbe_map", "groupmap_refresh", "permission_refresh",
                                                 "sharename.txt"};
  return names;
}

void check_required_files(const std::string &folder, const std::vector<std::string> &names) {
  for (const auto &name : names) {
    const std::string path = folder + "/" + name;
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link to a regular file is still refused.
    const auto st = fs::symlink_status(path, ec);
    // Depending on the library, a missing file may show in `ec` or in the status, so both are
    // tested.
    if (ec || !fs::exists(st)) throw ConfigMissingError(fmt::format("Config {} doesn't exists", path));
    if (!fs::is_regular_file(st)) throw ConfigMissingError(fmt::format("Config {} is not a regular file", path));
  }
}

void copy_configs(const std::string &folder, const std::vector<std::string> &names, const std::string &dest_dir) {
  spdlog::info("Copy configs...");
  // Sorted, so that the log reads the same on every run.
  std::vector<fs::path> entries;
  for (const auto &entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const auto &from : entries) {
    const auto name = from.filename().string();
    // Filtered by name before the type check, so unlisted links or subfolders are ignored rather
    // than refused.
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // Checked entry by entry: files sorted before a refused one have already been copied.
    if (!fs::is_regular_file(fs::symlink_status(from))) throw ConfigMissingError(fmt::format("Config {} is not a regular file", from.string()));
    const auto to = fs::path(dest_dir) / name;
    spdlog::info("Copy {} to {}", from.string(), to.string());
    fs::create_directories(dest_dir);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
}

}  // namespace common_migration
