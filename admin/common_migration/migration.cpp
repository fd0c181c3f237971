/*
 * Carries an exported appliance's settings over to this one, in a local and an Active Directory
 * variant. Functions that build new file contents work on strings; thin wrappers read the files
 * and replace them atomically. migrate() calls the variant's migrate_steps(), which backs up
 * protected_files_ and then runs its steps inside guarded(), where an exception restores those
 * files and is thrown on. The AD variant takes its join data from the mapping database and sets up
 * name resolution and time before it joins the domain.
 */
#include "migration.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <regex>
#include <sstream>

#include "appliance_ops.hpp"
#include "command_runner.hpp"
#include "credentials.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"
#include "netconf.hpp"
#include "paths.hpp"
#include "secure_storage.hpp"
#include "sqlite_db.hpp"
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
    // The line end is counted in, so no element is ever empty and "a\nb" becomes "a\n" and "b";
    // callers may use back() on a fresh element.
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
  // Bytes are compared as unsigned char: as signed values, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// Brackets and control characters are refused because the name goes into a section header, which
// they would end early or break across lines. The 5 in substr is the length of "[ZRT]"; the rest
// of that line is kept. Text without such a header comes back unchanged.
std::string share_name_text(const std::string &smb_conf, const std::string &share_name) {
  if (share_name.empty() || has_control(share_name) || share_name.find_first_of("[]") != std::string::npos)
    throw MigrationError("Invalid share name: " + cu::printable(share_name));
  auto lines = split_lines(smb_conf);
  for (auto &line : lines)
    if (line.rfind("[ZRT]", 0) == 0) line = "[" + share_name + "]" + line.substr(5);
  return join(lines);
}

// For each key, the first migrated line that contains it replaces every current line that contains
// it, whole. The test is a plain substring search, so the place in the line and the section do not
// matter. A key missing from the migrated text is an error, but one missing from the current text
// adds nothing.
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
    // The replaced line's own ending is kept, not the migrated one's: a last line without a
    // newline stays that way, and a migrated last line without one cannot run into the line after
    // it.
    const std::string replacement = without_line_end(*found);
    for (auto &line : lines)
      if (line.find(key) != std::string::npos)
        line = replacement + (line.back() == '\n' ? "\n" : "");
  }
  return join(lines);
}

// Carries a single value into the local config. Both checks throw before set() is reached, so a
// missing host section is an error and is not created here.
std::string hostd_config_text(const std::string &local, const std::string &migrated) {
  auto old_ini = cu::IniFile::parse(migrated);
  auto value = old_ini.get("host", "is_read_only_domain_controller");
  if (!value) throw MigrationError("Migrated host daemon config has no [host] is_read_only_domain_controller");
  auto ini = cu::IniFile::parse(local);
  if (!ini.has_section("host")) throw MigrationError(fmt::format("No section host in {}", kHostdConf));
  ini.set("host", "is_read_only_domain_controller", *value);
  return ini.text();
}

std::optional<std::string> controller_from_ldap_url(const std::string &url) {
  static const std::regex pattern(R"(ldap\w*://([A-Za-z0-9_.\-]+))");
  std::smatch m;
  if (!std::regex_search(url, m, pattern)) return std::nullopt;
  return m[1].str();
}

namespace {

// A name that goes into the argument lists of kinit and net: it must not read as an option, and
// net takes everything after a "%" in -U as the password.
bool is_safe_account_name(const std::string &s) {
  return !s.empty() && s[0] != '-' && !has_control(s) && s.find('%') == std::string::npos;
}

// A NetBIOS domain name as one smb.conf value.
bool is_safe_workgroup(const std::string &s) {
  return !s.empty() && !has_control(s) && s.find_first_of("\"=[]\\/:*?<>|%") == std::string::npos &&
         !std::isspace(static_cast<unsigned char>(s.front())) && !std::isspace(static_cast<unsigned char>(s.back()));
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

// Splits the administrator name at its "@": "admin@corp" gives user "admin" and realm "CORP". With
// several, the user ends at the first and the realm starts after the last; with none, both take
// the whole name. The values later go into command arguments and configuration files, so a
// JoinInfo is returned only after all checks have passed.
JoinInfo join_info_from(const std::string &admin_name, const std::string &workgroup, const std::string &ldap_url) {
  JoinInfo info;
  info.username = admin_name.substr(0, admin_name.find('@'));
  info.domain = upper(admin_name.substr(admin_name.rfind('@') == std::string::npos ? 0 : admin_name.rfind('@') + 1));
  info.workgroup = workgroup;
  auto dc = controller_from_ldap_url(ldap_url);
  if (!dc) throw MigrationError("Failed to get domain controller address");
  // The list holds just this one controller, so callers may use front().
  info.dc_ips = {*dc};
  if (!is_safe_account_name(info.username))
    throw MigrationError("Invalid AD administrator name " + cu::printable(info.username));
  if (!is_domain_name(info.domain)) throw MigrationError("Invalid AD realm " + cu::printable(info.domain));
  if (!is_safe_workgroup(workgroup)) throw MigrationError("Invalid AD workgroup " + cu::printable(workgroup));
  if (!is_host_or_address(*dc)) throw MigrationError("Invalid domain controller address " + cu::printable(*dc));
  return info;
}

std::optional<std::string> dc_name_from_nslookup(const std::string &output) {
  // The final dot of the fully qualified name is matched outside the group, so "name = dc1.corp."
  // gives "dc1.corp"; the \s* also accepts a carriage return at the end.
  static const std::regex pattern(R"(name = ([A-Za-z0-9_.\-]+)\.\s*$)");
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, pattern)) return m[1].str();
  }
  return std::nullopt;
}

std::string nsswitch_text(const std::string &old) {
  auto lines = split_lines(old);
  for (auto &line : lines) {
    // Taken before the line is overwritten, so a last line without a newline stays that way.
    const std::string end = !line.empty() && line.back() == '\n' ? "\n" : "";
    if (line.rfind("passwd", 0) == 0) line = "passwd:\t\tcompat winbind" + end;
    else if (line.rfind("group", 0) == 0) line = "group:\t\tcompat winbind" + end;
    else if (line.rfind("shadow", 0) == 0) line = "shadow:\t\tcompat" + end;
  }
  return join(lines);
}

std::string krb5_conf_text(const std::string &realm, const std::string &kdc) {
  return fmt::format(
      "[libdefaults]\n"
      "    default_realm = {0}\n"
      "[realms]\n"
      "    {0} = {{\n"
      "        kdc = {1}\n"
      "    }}\n"
      "[domain_realms]\n"
      "    .kerberos.server = {0}\n",
      realm, kdc);
}

std::vector<std::string> ad_smb_parameters_argv(const std::string &workgroup, const std::string &realm,
                                                const std::string &dc_name) {
  std::vector<std::string> argv = {kSmbconftool, "-s", "global"};
  // The literals are wrapped in std::string because a braced list in a range-for needs one element
  // type. Each setting becomes a single argument after its own -p, spaces included, as in
  // "password server=dc1".
  for (const auto &pair : {"workgroup=" + workgroup, "realm=" + realm, "password server=" + dc_name,
                           std::string("idmap config * : range=") + kIdRange, std::string("kerberos method=secrets only"),
                           std::string("security=ads"), std::string("winbind use default domain=false"),
                           std::string("winbind offline logon=true"), std::string("idmap config * : backend=tdb")}) {
    argv.push_back("-p");
    argv.push_back(pair);
  }
  return argv;
}

void apply_share_name(const std::string &smb_conf) {
  const auto name = cu::get_sharename(cu::SHARENAME_FILE);
  cu::replace_file_atomically(share_name_text(cu::read_text_file(smb_conf), name), smb_conf);
}

void update_smb_conf(const std::string &migrated_smb_conf, const std::string &smb_conf) {
  // The new text is complete before the file is touched, so a missing key throws and leaves
  // smb_conf as it was.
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

// A user that cannot be created is logged and skipped, so one bad name neither stops the migration
// nor triggers a restore. useradd also fails for an account that exists, so a repeated run warns
// about the users made earlier.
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

JoinInfo get_join_info(const std::string &mapping_db) {
  spdlog::info("Getting AD join info...");
  cu::Database db(mapping_db);
  auto rows = db.query("SELECT workgroup_admin_username, workgroup, ldap_url FROM mapping_config LIMIT 1");
  if (rows.empty()) throw MigrationError("No row in mapping_config of " + mapping_db);
  // The indexes follow the column order of the SELECT: administrator, workgroup, LDAP URL.
  // join_info_from throws on values it refuses, so they do not reach the log lines below, which
  // print without escaping.
  auto info = join_info_from(rows[0][0].bytes, rows[0][1].bytes, rows[0][2].bytes);
  spdlog::info("AD join info:");
  spdlog::info("username = {}", info.username);
  spdlog::info("workgroup = {}", info.workgroup);
  spdlog::info("dc_ip = {}", info.dc_ips.front());
  spdlog::info("domain = {}", info.domain);
  return info;
}

// An old encrypted password file wins over the keyring. The keyring key uses the realm as
// join_info_from made it, in upper case, so "admin" and "CORP" look up "admin@CORP". The caller
// has to wipe the returned copy, as migrate_steps does.
std::string get_ad_admin_passwd(const std::string &username, const std::string &realm) {
  if (cu::path_exists(cu::AD_CRYPT_FNAME)) return cu::decrypt_old_ad_password();
  const std::string key = username + "@" + realm;
  auto password = cu::get_keyring_password(cu::AD_MAPPING_SERVICE, key);
  if (!password) throw MigrationError("No password for " + cu::printable(key) + " in the keyring");
  return *password;
}

// All failures share one message, built up front. The answer is checked as well as the question,
// because the name nslookup returns ends up in smb.conf, krb5.conf and the arguments of net.
std::string lookup_dc(const std::string &dc_ip) {
  const auto failed = fmt::format("Failed to lookup domain controller by ip {}", cu::printable(dc_ip));
  if (!is_host_or_address(dc_ip)) throw MigrationError(failed);
  auto r = cu::run_command(cu::Command({"nslookup", dc_ip}));
  auto name = r.ok() ? dc_name_from_nslookup(r.out) : std::nullopt;
  if (!name || !is_host_or_address(*name)) throw MigrationError(failed);
  return *name;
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
    // Catching per file also protects the exception that guarded() is handling: one escaping from
    // here would replace it.
    try {
      cu::restore_file(f);
    } catch (const std::exception &e) {
      // Keep going: every other file still deserves its copy back.
      spdlog::error("Cannot restore {}: {}", f, e.what());
    }
  }
}

// The restore goes through protected_files_ alone, so effects outside that list, such as accounts
// made with useradd, remain after a failure.
void Migration::guarded(const std::function<void()> &steps) {
  try {
    steps();
  } catch (const std::exception &e) {
    spdlog::error("Failed to migrate, error: {}", e.what());
    restore_configs();
    // The bare throw passes on the same exception object, so a JoinADError still reaches the
    // caller as one.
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
  // The backup stays outside guarded(): if it fails, no step has run yet and there may be no full
  // set of copies to restore.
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
  // Last, so the carried lines win over whatever the earlier steps left in lines with the same
  // keys.
  update_smb_conf(migration_dir_ + "/smb.conf", kSmbConf);
}

}  // namespace common_migration

namespace common_migration {

MigrationAD::MigrationAD(std::string migration_dir)
    : Migration({kResolvConf, kNtpConf, kSmbConf, kKrb5Conf, kNsswitchConf, kHostsFile, kHostdConf},
                std::move(migration_dir)) {
  spdlog::info("Detected authmode AD");
}

namespace {

// The writers report a file they could not write as false; without that file the domain is
// unreachable or the clock wrong, so the migration stops there.
void require(const WriteResult &r, const std::string &what) {
  if (!r.success) throw MigrationError(fmt::format("Cannot update {}: {}", what, r.message));
}

}  // namespace

// Order matters: the controllers become DNS servers before lookup_dc asks for the controller's
// name, and the clock is set before kinit, since Kerberos refuses to work when clocks are too far
// apart. The join data is read and checked before the resolver, hosts and ntp files are touched.
void MigrationAD::migrate_steps() {
  backup_configs();
  guarded([this] {
    reencrypt_passwords();
    configure_network();
    update_hostname_step();
    const auto info = get_join_info(cu::MAPPING_DB_PATH);
    modify_dhclient_conf(info.dc_ips, info.domain);
    spdlog::info("Updating {}", kResolvConf);
    require(add_ad_controllers_as_dns_servers(info.dc_ips, info.domain), kResolvConf);
    spdlog::info("Updating {}", kHostsFile);
    set_hostname_entry_in_etc_hosts(info.domain);
    update_hostd_config_step();
    update_ntp(info.dc_ips);
    std::string password = get_ad_admin_passwd(info.username, info.domain);
    // Covers both ways out of the lookup and join: on an exception the password is wiped in the
    // handler before guarded() sees the error, and on success right after the block.
    try {
      const auto dc_name = lookup_dc(info.dc_ips.front());
      join_domain(info.username, password, info.workgroup, dc_name, info.domain);
    } catch (...) {
      secure_storage::wipe(password);
      throw;
    }
    secure_storage::wipe(password);
    // Restarted after the join, so that both daemons start with the new smb.conf and the joined
    // account; an earlier failure skips the restarts.
    cu::services_action({"winbind"}, "restart");
    cu::services_action({"smbd"}, "restart");
  });
}

void MigrationAD::update_ntp(const std::vector<std::string> &dc_ips) {
  spdlog::info("Updating {}", kNtpConf);
  require(add_ad_controllers_as_ntp_servers(dc_ips), kNtpConf);
  cu::services_action({"ntp"}, "restart");
  set_up_ntp_time(dc_ips.front());
}

void MigrationAD::update_smb_config(const std::string &workgroup, const std::string &dc_name,
                                    const std::string &realm) {
  spdlog::info("Updating {}", kSmbConf);
  apply_share_name(kSmbConf);
  // The commands run in this order and the first failure throws, so the parameters are not applied
  // unless the "0" call went through.
  for (const auto &argv : {std::vector<std::string>{kSmbconftool, "0"}, ad_smb_parameters_argv(workgroup, realm, dc_name)}) {
    auto r = cu::run_command(cu::Command(argv));
    if (!r.ok())
      throw MigrationError(fmt::format("{} failed: {}: {}", cu::printable(cu::command_text(argv)), r.failure(),
                                       cu::printable(cu::strip(r.out + r.err))));
  }
  update_smb_conf(migration_dir_ + "/smb.conf", kSmbConf);
}

void MigrationAD::update_nsswitch_config() {
  spdlog::info("Updating {}", kNsswitchConf);
  cu::replace_file_atomically(nsswitch_text(cu::read_text_file(kNsswitchConf)), kNsswitchConf);
}

void MigrationAD::update_kerberos_config(const std::string &realm, const std::string &dc_name) {
  spdlog::info("Updating {}", kKrb5Conf);
  cu::replace_file_atomically(krb5_conf_text(realm, dc_name), kKrb5Conf);
}

void MigrationAD::join_domain(const std::string &username, const std::string &password, const std::string &workgroup,
                              const std::string &dc_name, const std::string &realm) {
  spdlog::info("Joining domain");
  try {
    // The configuration has to be in place first: kinit reads krb5.conf to find the realm's KDC,
    // and net reads workgroup, realm and security mode from smb.conf.
    update_smb_config(workgroup, dc_name, realm);
    update_nsswitch_config();
    update_kerberos_config(realm, dc_name);
    // The password travels on standard input only; the text shown in errors leaves it out.
    std::string input = password + "\n";
    // The destructor wipes input on every way out of the try block, including an exception from a
    // command. It holds a reference, so it clears the buffer itself and not a copy; the password
    // parameter stays the caller's to wipe.
    struct Wipe {
      std::string &s;
      ~Wipe() { secure_storage::wipe(s); }
    } wipe_input{input};
    cu::exec_and_hide_passwd({"kinit", username + "@" + realm}, fmt::format("kinit {}@{}", username, realm), input);
    cu::exec_and_hide_passwd({"net", "ads", "join", "-U", username, "-S", dc_name},
                             fmt::format("net ads join -U {} -S {}", username, dc_name), input);
    cu::exec_and_hide_passwd({"net", "setauthuser", "-U", username}, fmt::format("net setauthuser -U {}", username),
                             input);
  } catch (const std::exception &e) {
    // An empty password is left out of the masking below because find() matches an empty string at
    // position 0 each time, and the loop would never end. The masking has to happen here, as
    // guarded() logs the text of the exception it receives.
    std::string cause = e.what();
    // A command that echoed its input must not carry the password into the log.
    for (size_t at; !password.empty() && (at = cause.find(password)) != std::string::npos;)
      cause.replace(at, password.size(), "********");
    throw JoinADError(cause);
  }
}

}  // namespace common_migration
