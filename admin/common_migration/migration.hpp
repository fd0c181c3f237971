// The engine that applies an older appliance's configuration, left in a migration folder, to this
// one. Every system file it edits is copied aside first and put back if any step fails, so a
// failed migration leaves Samba and the host daemon as they were. The text edits are pure
// functions, kept apart from the files and commands so they can be tested on their own.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace common_migration {

inline constexpr const char *kSmbConf = "/etc/samba/smb.conf";
inline constexpr const char *kHostdConf = "/etc/kalvor/kalvor_hostd_property.conf";
inline constexpr const char *kPwrecrypt = "/usr/local/bin/kalvor/pwrecrypt";
inline constexpr const char *kSmbconftool = "/usr/local/bin/kalvor/smbconftool";
inline constexpr const char *kKrb5Conf = "/etc/krb5.conf";
inline constexpr const char *kNsswitchConf = "/etc/nsswitch.conf";
// The ID range Samba maps domain users and groups into, above the appliance's local ones.
inline constexpr const char *kIdRange = "35000-1000000";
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

// ---- Active Directory: decisions and file texts ----

struct JoinInfo {
  std::string username;               // the administrator's name up to its first "@"
  std::string workgroup;
  std::vector<std::string> dc_ips;    // one element: the controller of the LDAP URL
  std::string domain;                 // the realm, upper case
};
// The host of an ldap:// or ldaps:// URL (the longest run of letters, digits, "_", "." and "-"
// after "ldap<word characters>://"), or nothing.
std::optional<std::string> controller_from_ldap_url(const std::string &url);
// Join information from the mapping database's values. Throws MigrationError "Failed to get
// domain controller address" without a controller, and for names that could stand as an option
// or another argument of kinit and net, or add a line to smb.conf or krb5.conf.
JoinInfo join_info_from(const std::string &admin_name, const std::string &workgroup, const std::string &ldap_url);
// The host name of the first "name = <host>." line of nslookup's output, without the dot.
std::optional<std::string> dc_name_from_nslookup(const std::string &output);
// passwd and group through the local files and winbind, shadow local only; other lines kept.
std::string nsswitch_text(const std::string &old);
// The eight-line Kerberos configuration for one realm and its controller.
std::string krb5_conf_text(const std::string &realm, const std::string &kdc);
// smbconftool's arguments for the domain settings of [global].
std::vector<std::string> ad_smb_parameters_argv(const std::string &workgroup, const std::string &realm,
                                                const std::string &dc_name);

// ---- Steps on files and commands ----

void apply_share_name(const std::string &smb_conf = kSmbConf);
void update_smb_conf(const std::string &migrated_smb_conf, const std::string &smb_conf = kSmbConf);
void update_hostname(const std::string &migration_dir);
void update_hostd_config(const std::string &migration_dir, const std::string &local = kHostdConf);
void reencrypt_passwords();
// useradd -M -g users -s /bin/false NAME for each; a failure is logged and the loop goes on.
void create_local_users(const std::vector<std::string> &names);

// The first mapping_config row as join information ("Getting AD join info...", the values logged).
JoinInfo get_join_info(const std::string &mapping_db = "/kalvor/.conf/web_mapping.db");
// The administrator's password: from the old-style password file when it is there, else from the
// keyring entry <username>@<realm>. Never logged.
std::string get_ad_admin_passwd(const std::string &username, const std::string &realm);
// The controller's host name by its address (nslookup).
std::string lookup_dc(const std::string &dc_ip);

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

class MigrationAD : public Migration {
 public:
  explicit MigrationAD(std::string migration_dir);

 protected:
  void migrate_steps() override;
  // Every failure comes out as JoinADError.
  void join_domain(const std::string &username, const std::string &password, const std::string &workgroup,
                   const std::string &dc_name, const std::string &realm);
  void update_smb_config(const std::string &workgroup, const std::string &dc_name, const std::string &realm);
  void update_nsswitch_config();
  void update_kerberos_config(const std::string &realm, const std::string &dc_name);
  void update_ntp(const std::vector<std::string> &dc_ips);
};

}  // namespace common_migration
