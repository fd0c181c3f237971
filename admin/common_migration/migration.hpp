// The engine that applies an older appliance's configuration, left in a migration folder, to this
// one. Every system file it edits is copied aside first and put back if any step fails, so a
// failed migration leaves Samba and the host daemon as they were. The text edits are pure
// functions, kept apart from the files and commands so they can be tested on their own.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace common_migration {

inline constexpr const char *kSmbConf = "/etc/samba/smb.conf";
inline constexpr const char *kHostdConf = "/etc/kalvor/kalvor_hostd_property.conf";
inline constexpr const char *kPwrecrypt = "/usr/local/bin/kalvor/pwrecrypt";
inline constexpr const char *kSmbconftool = "/usr/local/bin/kalvor/smbconftool";
// Samba lines the older appliance's administrator chose, carried over as they were.
inline const std::vector<std::string> kCarriedSmbKeys = {"admin users", "kalvor:enable audit"};

class JoinADError : public std::runtime_error {
 public:
  explicit JoinADError(const std::string &cause) : std::runtime_error("Got an error while joining AD: " + cause) {}
};
class ConfigMissingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Text edits ----

// Lines beginning with "[ZRT]" get the share name in its place. A share name that could start a
// new line or close the section header early is refused (MigrationError).
std::string share_name_text(const std::string &smb_conf, const std::string &share_name);
// For each carried key, every line of `current` containing it becomes the first line of
// `migrated` containing it, copied literally. A key missing from `migrated` fails with
// "Couldn't find key {} in {}".
std::string carried_key_lines_text(const std::string &current, const std::string &migrated,
                                   const std::string &migrated_path);
// `local` INI text with [host] is_read_only_domain_controller taken from `migrated`.
std::string hostd_config_text(const std::string &local, const std::string &migrated);

// ---- Steps on files and commands ----

void apply_share_name(const std::string &smb_conf = kSmbConf);
void update_smb_conf(const std::string &migrated_smb_conf, const std::string &smb_conf = kSmbConf);
void update_hostname(const std::string &migration_dir);
void update_hostd_config(const std::string &migration_dir, const std::string &local = kHostdConf);
void reencrypt_passwords();
// useradd -M -g users -s /bin/false NAME for each; a failure is logged and the loop goes on.
void create_local_users(const std::vector<std::string> &names);

class Migration {
 public:
  Migration(std::vector<std::string> protected_files, std::string migration_dir);
  virtual ~Migration() = default;
  // "Start migration", the variant's steps, "Migrated successfully". A failure restores the
  // protected files and is passed on.
  void migrate();
  const std::vector<std::string> &protected_files() const { return protected_files_; }

 protected:
  virtual void migrate_steps() = 0;
  void backup_configs();
  void restore_configs();
  // Runs `steps`; on failure logs it, restores the protected files and passes it on.
  void guarded(const std::function<void()> &steps);
  void update_hostname_step();
  void update_hostd_config_step();
  void configure_network();

  std::vector<std::string> protected_files_;
  std::string migration_dir_;
};

class MigrationLocal : public Migration {
 public:
  explicit MigrationLocal(std::string migration_dir);

 protected:
  void migrate_steps() override;
  void update_smb_config();
  void create_users();
};

}  // namespace common_migration
