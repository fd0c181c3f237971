/*
 * Unpacks an exported configuration archive and copies its files over the appliance's live
 * configuration. Member names are checked from a listing before anything is extracted, and the
 * extracted tree is searched for symbolic links before unpack_archive returns. copy_inputs then
 * expects its files at the top of that folder. Fatal problems are thrown, while a failed cleanup
 * is just logged.
 */
#include "config_archive.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "command_runner.hpp"
#include "file_ops.hpp"
#include "migration.hpp"
#include "tool_log.hpp"

namespace common_migration {
namespace cu = common_utils;
namespace fs = std::filesystem;

bool is_safe_member_name(const std::string &name) {
  if (name.empty() || name[0] == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  std::stringstream parts(name);
  std::string part;
  // The test is for a component that is exactly "..": "a/../b" is refused, while "a..b" passes.
  while (std::getline(parts, part, '/'))
    if (part == "..") return false;
  return true;
}

void unpack_archive(const std::string &archive, const std::string &folder) {
  spdlog::info("Unpacking {} to {}", cu::printable(archive), folder);
  fs::create_directories(folder);
  auto list = cu::run_command(cu::Command({"tar", "-tzf", archive}));
  if (!list.ok()) throw MigrationError("Cannot read archive: " + list.failure() + ": " + cu::printable(cu::strip(list.err)));
  std::stringstream names(list.out);
  std::string name;
  while (std::getline(names, name))
    if (!is_safe_member_name(name))
      throw MigrationError("Archive member " + cu::printable(name) + " would land outside the working folder");
  auto r = cu::run_command(cu::Command({"tar", "-C", folder, "--no-same-owner", "-zxf", archive}));
  if (!r.ok()) throw MigrationError("Cannot unpack archive: " + r.failure() + ": " + cu::printable(cu::strip(r.err)));
  // The iterator does not descend through directory links by default, so a link shows up as an
  // entry itself and the walk stays inside the folder.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_symlink())
      throw MigrationError("Archive member " + cu::printable(it->path().string()) + " is a link, refused");
}

const std::vector<CopyEntry> &copied_inputs() {
  static const std::vector<CopyEntry> entries = {
      {"config.db", "/kalvor/.conf/config.db"},
      {"web_mapping.db", "/kalvor/.conf/web_mapping.db"},
      {"sync_mapping.db", "/kalvor/.conf/sync_mapping.db"},
      {"group_mapping.db", "/kalvor/.conf/group_mapping.db"},
      {"fixed_folders.db", "/kalvor/.conf/fixed_folders.db"},
      {"cloud_users.csv", "/kalvor/.conf/cloud_users.csv"},
      {"local_users.csv", "/kalvor/.conf/local_users.csv"},
      {"idmapper_report", "/kalvor/.conf/idmapper_report"},
      {".permbe_map", "/etc/kalvor/.permbe_map"},
      {"groupmap_refresh", "/etc/kalvor/groupmap_refresh"},
      {"sharename.txt", "/etc/kalvor/sharename.txt"},
  };
  return entries;
}

void copy_inputs(const std::string &folder, const std::vector<CopyEntry> &entries) {
  // All entries are checked before the first copy, so a missing input leaves every destination
  // untouched.
  for (const auto &e : entries)
    if (!cu::is_regular_file(folder + "/" + e.name))
      throw ConfigMissingError(fmt::format("Config {} doesn't exists", folder + "/" + e.name));
  for (const auto &e : entries) {
    fs::create_directories(fs::path(e.dest).parent_path());
    fs::copy_file(folder + "/" + e.name, e.dest, fs::copy_options::overwrite_existing);
    // A failed run does not put these back: the log is the operator's list of what changed.
    spdlog::info("Replaced {} with the archived {}", e.dest, e.name);
  }
}

void create_completion_marker(const std::string &path) {
  // O_CREAT with O_EXCL makes the test and the creation one step, so of two runs that race for the
  // marker just one succeeds and the other throws.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw MigrationError(fmt::format("Cannot create {}: {}", path, strerror(errno)));
  close(fd);
}

void remove_working_folder(const std::string &folder) {
  std::error_code ec;
  // The error_code overload reports filesystem errors without throwing, and a folder that is
  // already gone counts as success.
  fs::remove_all(folder, ec);
  if (ec) spdlog::warn("Couldn't remove temp folder {}, reason: {}", folder, ec.message());
}

}  // namespace common_migration
