// adsave: the operator types the directory-service settings by hand; they go into both
// user-mapping databases, the administrator's password into the keyring, and winbind is bound
// to the domain again. The password is never echoed, logged or put on a command line.
#include <unistd.h>

#include <iostream>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"

#include "ad_settings.hpp"
#include "command_runner.hpp"
#include "credentials.hpp"
#include "file_ops.hpp"
#include "paths.hpp"
#include "sqlite_db.hpp"
#include "storage_layout.hpp"
#include "terminal.hpp"

using namespace common_utils;

namespace {

// The end of input is no answer: acting on it would store and apply empty settings.
struct InputEnded {};

std::string answer(const std::string &prompt) {
  auto a = ask(prompt);
  if (!a) throw InputEnded{};
  return *a;
}

// Wipes a secret on every way out of its scope.
struct Wiper {
  std::string &secret;
  ~Wiper() { secure_storage::wipe(secret); }
};

AdAnswers ask_settings() {
  AdAnswers a;
  std::cout << "DISCLAIMER: There is no validation for the following inputs. Ensure you type everything correctly.\n";
  a.netbios = answer("Domain NetBIOS Name: ");
  a.fqdn = answer("Domain FQDN: ");
  a.dc_ip = answer("Domain Controller IP: ");
  a.port = answer("LDAP Port (default=3268): ");
  std::string restrict = answer("Restrict by OUs or Security Groups (default='', OU, Security Group)? ");
  switch (restriction_of(restrict)) {
    case Restriction::OrgUnits: a.org_units = answer("Restrict to OUs (\"OU one\";\"OU two\"): "); break;
    case Restriction::SecurityGroups: a.security_groups = answer("Restrict to Security Groups (group one, group two): "); break;
    case Restriction::None: break;
  }
  a.username_format = answer("Username format (default=sAMAccountName, userPrincipalName): ");
  a.admin = answer("Domain Administrator: ");
  auto password = ask_password("Password: ");
  if (!password) throw InputEnded{};
  a.password = std::move(*password);
  return a;
}

void systemctl(const std::string &action, const std::string &unit) {
  std::vector<std::string> argv{"systemctl", action, unit};
  CommandResult r = run_command({argv, "", std::chrono::seconds(100)});
  if (!r.ok()) throw CommandError("Command '" + command_text(argv) + "' failed: " + r.failure());
}

void save_mapping(const std::string &path, const MappingRow &row) {
  try {
    Database db(path);
    auto count = db.scalar("SELECT count(*) FROM mapping_config");
    if (!count || count->integer == 0) {
      std::cout << "Creating " << path << "\n";
      db.exec(insert_statement(), row.insert_params());
    } else {
      std::cout << "Updating " << path << "\n";
      db.exec(update_statement(), row.update_params());
    }
  } catch (const std::exception &) {
    std::cout << "An error occurred when trying to update '" << path << "'\n";
  }
}

int run() {
  if (::geteuid() != 0) {
    std::cout << "You need to run this script as root. Aborting...\n";
    return 1;
  }
  if (!path_exists(CONFIG_PATH)) {
    std::cout << CONFIG_PATH << " does not exist! Aborting...\n";
    return 1;
  }
  {
    std::string key = get_crypt_file_password();  // the keyring tools need it: fail early without it
    secure_storage::wipe(key);
  }
  AdAnswers a;
  try {
    a = ask_settings();
  } catch (const InputEnded &) {
    std::cout << "\nNo answer: input ended. Aborting..." << std::endl;
    return 1;
  }
  Wiper wiper{a.password};
  MappingRow row = mapping_row(a);

  std::cout << "\nStopping kalvor services ..." << std::endl;
  systemctl("stop", "kalvor");

  std::cout << "Creating " << AD_CRYPT_FNAME << " ..." << std::endl;
  if (set_keyring_password(AD_MAPPING_SERVICE, row.admin_full_name, a.password) == 0) {
    std::cout << "Successfully encrypted AD password for " << row.admin_full_name << std::endl;
    if (path_exists(AD_CRYPT_FNAME)) ::unlink(AD_CRYPT_FNAME);
  } else {
    std::cout << "Failed to encrypt AD password for " << row.admin_full_name << std::endl;
  }
  for (const char *db : {SYNC_MAPPING_DB_PATH, MAPPING_DB_PATH}) save_mapping(db, row);

  std::cout << "Restarting windbind ..." << std::endl;
  systemctl("restart", "winbind");

  std::cout << "Running 'net setauthuser' ..." << std::endl;
  exec_and_hide_passwd({"net", "setauthuser", "-U", a.admin}, "net setauthuser -U " + a.admin, a.password);

  std::cout << "Starting kalvor services ..." << std::endl;
  systemctl("start", "kalvor");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Stores Active Directory settings typed by hand and binds winbind to the domain again."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  // Shared routines log their failures; on a terminal tool only warnings and errors are shown.
  auto logger = std::make_shared<spdlog::logger>("adsave", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  try {
    return run();
  } catch (const std::exception &e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
