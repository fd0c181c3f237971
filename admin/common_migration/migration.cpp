#include "migration.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "appliance_ops.hpp"
#include "command_runner.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"
#include "netconf.hpp"
#include "paths.hpp"
#include "tool_log.hpp"

namespace common_migration {
namespace cu = common_utils;

namespace {

std::vector<std::string> split_lines(const std::string &text) {
  // Each element keeps its line end, so joining them gives the text back.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string join(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) out += l;
  return out;
}

std::string without_line_end(const std::string &line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

bool has_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string share_name_text(const std::string &smb_conf, const std::string &share_name) {
  if (share_name.empty() || has_control(share_name) || share_name.find_first_of("[]") != std::string::npos)
    throw MigrationError("Invalid share name: " + cu::printable(share_name));
  auto lines = split_lines(smb_conf);
  for (auto &line : lines)
    if (line.rfind("[ZRT]", 0) == 0) line = "[" + share_name + "]" + line.substr(5);
  return join(lines);
}

std::string carried_key_lines_text(const std::string &current, const std::string &migrated,
                                   const std::string &migrated_path) {
  auto lines = split_lines(current);
  const auto old_lines = split_lines(migrated);
  for (const auto &key : kCarriedSmbKeys) {
    const std::string *found = nullptr;
    for (const auto &l : old_lines)
      if (l.find(key) != std::string::npos) {
        found = &l;
        break;
      }
    if (!found) throw MigrationError(fmt::format("Couldn't find key {} in {}", key, migrated_path));
    const std::string replacement = without_line_end(*found);
    for (auto &line : lines)
      if (line.find(key) != std::string::npos)
        line = replacement + (line.back() == '\n' ? "\n" : "");
  }
  return join(lines);
}

std::string hostd_config_text(const std::string &local, const std::string &migrated) {
  auto old_ini = cu::IniFile::parse(migrated);
  auto value = old_ini.get("host", "is_read_only_domain_controller");
  if (!value) throw MigrationError("Migrated host daemon config has no [host] is_read_only_domain_controller");
  auto ini = cu::IniFile::parse(local);
  if (!ini.has_section("host")) throw MigrationError(fmt::format("No section host in {}", kHostdConf));
  ini.set("host", "is_read_only_domain_controller", *value);
  return ini.text();
}

void apply_share_name(const std::string &smb_conf) {
  const auto name = cu::get_sharename(cu::SHARENAME_FILE);
  cu::replace_file_atomically(share_name_text(cu::read_text_file(smb_conf), name), smb_conf);
}

void update_smb_conf(const std::string &migrated_smb_conf, const std::string &smb_conf) {
  const auto text = carried_key_lines_text(cu::read_text_file(smb_conf), cu::read_text_file(migrated_smb_conf),
                                           migrated_smb_conf);
  cu::replace_file_atomically(text, smb_conf);
}

void update_hostname(const std::string &migration_dir) {
  const auto name = cu::strip(cu::read_text_file(migration_dir + "/hostname"));
  char current[HOST_NAME_MAX + 1] = {};
  if (gethostname(current, sizeof current - 1) != 0) throw MigrationError("Cannot read the current host name");
  if (name == current) return;
  spdlog::info("Changing hostname from {} to {}", current, cu::printable(name));
  cu::set_hostname(name);
}

void update_hostd_config(const std::string &migration_dir, const std::string &local) {
  const auto text = hostd_config_text(cu::read_text_file(local),
                                      cu::read_text_file(migration_dir + "/kalvor_hostd_property.conf"));
  cu::replace_file_atomically(text, local);
}

void reencrypt_passwords() {
  spdlog::info("Re-encrypting passwords");
  auto r = cu::run_command(cu::Command({kPwrecrypt, "-m"}, "", std::chrono::minutes(10)));
  if (!r.ok()) {
    const auto cause = r.failure() + (r.err.empty() ? "" : ": " + cu::printable(cu::strip(r.err)));
    spdlog::error("Failed to re-encrypt passwords: {}", cause);
    throw MigrationError("Failed to re-encrypt passwords: " + cause);
  }
}

void create_local_users(const std::vector<std::string> &names) {
  for (const auto &name : names) {
    spdlog::info("Create user {}", cu::printable(name));
    // A name from the database must not be read as an option or carry a line into /etc/passwd.
    if (name.empty() || name[0] == '-' || has_control(name) || name.find(':') != std::string::npos) {
      spdlog::warn("Failed to create local user {}, error: {}", cu::printable(name), "invalid user name");
      continue;
    }
    auto r = cu::run_command(cu::Command({"useradd", "-M", "-g", "users", "-s", "/bin/false", name}));
    if (!r.ok())
      spdlog::warn("Failed to create local user {}, error: {}", cu::printable(name),
                   r.failure() + (r.err.empty() ? "" : ": " + cu::printable(cu::strip(r.err))));
  }
}

Migration::Migration(std::vector<std::string> protected_files, std::string migration_dir)
    : protected_files_(std::move(protected_files)), migration_dir_(std::move(migration_dir)) {}

void Migration::migrate() {
  spdlog::info("Start migration");
  migrate_steps();
  spdlog::info("Migrated successfully");
}

void Migration::backup_configs() {
  spdlog::info("Backup configs...");
  // Check all first, so a missing file fails before any copy is made.
  for (const auto &f : protected_files_)
    if (!cu::is_regular_file(f)) throw MigrationError(fmt::format("Protected file {} does not exist", f));
  for (const auto &f : protected_files_) {
    spdlog::info("{}", f);
    cu::backup_file(f);
  }
}

void Migration::restore_configs() {
  spdlog::info("Restore configs...");
  for (const auto &f : protected_files_) {
    spdlog::info("{}", f);
    try {
      cu::restore_file(f);
    } catch (const std::exception &e) {
      // Keep going: every other file still deserves its copy back.
      spdlog::error("Cannot restore {}: {}", f, e.what());
    }
  }
}

void Migration::guarded(const std::function<void()> &steps) {
  try {
    steps();
  } catch (const std::exception &e) {
    spdlog::error("Failed to migrate, error: {}", e.what());
    restore_configs();
    throw;
  }
}

void Migration::update_hostname_step() {
  spdlog::info("Updating hostname...");
  update_hostname(migration_dir_);
  spdlog::info("Hostname was updated");
}

void Migration::update_hostd_config_step() {
  spdlog::info("Updating host daemon config...");
  update_hostd_config(migration_dir_);
  spdlog::info("Host daemon config was updated");
}

void Migration::configure_network() {
  spdlog::info("Configuring network...");
  setup_static_ip(migration_dir_);
  spdlog::info("Network was configured");
}

MigrationLocal::MigrationLocal(std::string migration_dir)
    : Migration({kSmbConf, kHostdConf}, std::move(migration_dir)) {
  spdlog::info("Detected authmode LOCAL");
}

void MigrationLocal::migrate_steps() {
  backup_configs();
  guarded([this] {
    reencrypt_passwords();
    configure_network();
    create_users();
    update_smb_config();
    update_hostname_step();
    update_hostd_config_step();
  });
}

void MigrationLocal::create_users() { create_local_users(cu::get_local_users(cu::MAPPING_DB_PATH)); }

void MigrationLocal::update_smb_config() {
  spdlog::info("Updating {}", kSmbConf);
  apply_share_name(kSmbConf);
  auto r = cu::run_command(cu::Command({kSmbconftool, "1"}));
  if (!r.ok())
    // smbconftool tells why on standard output.
    throw MigrationError(fmt::format("{} 1 failed: {}: {}", kSmbconftool, r.failure(),
                                     cu::printable(cu::strip(r.out + r.err))));
  update_smb_conf(migration_dir_ + "/smb.conf", kSmbConf);
}

}  // namespace common_migration
