// cfgreset: returns the appliance to its unconfigured state without reinstalling it. A support
// bundle is saved first, so it shows the state before the reset; the steps below then run in
// order, and a failure of any step not marked "goes on" stops the run with the services still
// stopped.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <spdlog/spdlog.h>

#include "appliance_ops.hpp"
#include "bundle.hpp"
#include "cli.hpp"
#include "command_runner.hpp"
#include "credentials.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"
#include "paths.hpp"
#include "reset_steps.hpp"
#include "sqlite_db.hpp"
#include "storage_layout.hpp"
#include "terminal.hpp"
#include "tool_log.hpp"

using namespace common_utils;
using namespace cfgreset;
namespace fs = std::filesystem;

namespace {

// The same list is stopped as the first step of run() and started as its last.
const std::vector<std::string> kServices{"kalvor", "smbd", "ntp", "winbind", "orchestrator", "nginx"};
const char *const kLogFile = "/var/log/kalvor_reset_conf.log";
const char *const kSupportTool = "/usr/local/bin/kalvor/supportpack";
const char *const kSambaTool = "/usr/local/bin/kalvor/smbconftool";
const char *const kHostdConf = "/etc/kalvor/kalvor_hostd_property.conf";
const char *const kOrchestratorSettings = "/orchestrator/config/settings.json";
const char *const kNginxConf = "/etc/nginx/conf.d/kvr_ngx.conf";
const char *const kNoSslConf = "/etc/kalvor/no_ssl.conf";
const char *const kPermMap = "/etc/kalvor/.permbe_map";
const char *const kGroupMap = "/etc/kalvor/groupmap_refresh";
const char *const kEnvironment = "/etc/environment";
const char *const kChrootEnvironment = "/zrt_chroot/etc/environment";
const char *const kAptProxy = "/etc/apt/apt.conf.d/proxy.conf";
const char *const kSmbConf = "/etc/samba/smb.conf";
const char *const kDefaultShareName = "ZRT";
const char *const kServiceAccount = "kalvorservice";
const char *const kDhclient = "/etc/dhcp/dhclient.conf";
const char *const kDhclientLocal = "/etc/dhcp/dhclient.conf.local";
const char *const kSambaState = "/var/lib/samba";
const char *const kNsswitch = "/etc/nsswitch.conf";
const char *const kNtpConf = "/etc/ntp.conf";

// For commands whose failure must end the reset: it throws with the command's error output, and
// run() catches that. Steps that may fail call run_command directly and log the result.
CommandResult run_ok(const std::vector<std::string> &argv, const std::string &input = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(100)) {
  CommandResult r = run_command({argv, input, timeout});
  if (!r.ok()) {
    throw CommandError("Command '" + command_text(argv) + "' failed: " + r.failure() +
                       (r.err.empty() ? "" : ": " + printable(r.err)));
  }
  return r;
}

// The support tool writes its bundle into the working folder it inherits from us, so that is
// where the bundle is looked for.
void collect_logs() {
  spdlog::info("Collect logs");
  // Gets an hour instead of the usual 100 seconds.
  run_ok({kSupportTool}, "", std::chrono::minutes(60));
  fs::create_directories(std::string(ZRT_SHARE_PATH) + "/.log");
  for (const auto &e : fs::directory_iterator(fs::current_path())) {
    std::string name = e.path().filename().string();
    // rfind with position 0 tests only the beginning of the name. An entry bundle_x is moved to
    // cfgreset_bundle_x in the share's .log folder; other entries stay where they are.
    if (name.rfind("bundle_", 0) != 0) continue;
    fs::path target = fs::path(ZRT_SHARE_PATH) / ".log" / ("cfgreset_" + name);
    move_path(e.path().string(), target.string());
    spdlog::info("Logs path {}", target.string());
  }
}

// A missing file is only warned about, and the reset goes on.
void reset_hostd() {
  spdlog::info("Reset hostd config");
  if (!path_exists(kHostdConf)) {
    spdlog::warn("{} is missing", kHostdConf);
    return;
  }
  IniFile ini = IniFile::load(kHostdConf);
  ini.set("host", "is_read_only_domain_controller", "no");
  replace_file_atomically(ini.text(), kHostdConf);
}

void reset_orchestrator() {
  spdlog::info("Reset orchestrator config");
  std::error_code ec;
  // remove returns false without setting an error code when the file does not exist, so that case
  // gets its own text. Either way the result is only logged and the run goes on.
  if (!fs::remove(kOrchestratorSettings, ec) || ec) {
    spdlog::info("failed to reset {} Error: {}", kOrchestratorSettings, ec ? ec.message() : "No such file or directory");
  }
}

void remove_samba_tdb_files() {
  spdlog::info("Remove samba tdb files");
  const fs::path private_dir = fs::path(kSambaState) / "private";
  std::error_code ec;
  std::vector<fs::path> doomed;
  // An error, such as a missing Samba folder, ends the walk without an exception; what was found
  // up to then is still deleted.
  for (auto it = fs::recursive_directory_iterator(kSambaState, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so without this test a link to a .tdb file would be listed
    // too.
    if (it->is_symlink()) continue;
    if (it->is_regular_file() && it->path().extension() == ".tdb" && it->path().parent_path() != private_dir) {
      doomed.push_back(it->path());
    }
  }
  for (const auto &p : doomed) fs::remove(p, ec);
}

// In local mode there is no domain to leave, so the function returns before it touches Samba,
// nsswitch or ntp. In AD mode, missing settings throw and stop the reset, while a failed leave or
// a failed removal of the saved user is only logged.
void leave_domain() {
  // Stays empty when the database file does not exist or the query gives no value; is_local_mode
  // decides what that means.
  std::optional<std::string> mode;
  if (path_exists(MAPPING_DB_PATH)) {
    Database db(MAPPING_DB_PATH);
    if (auto v = db.scalar("SELECT mode FROM mapping_config LIMIT 1")) mode = v->bytes;
  }
  if (is_local_mode(mode)) {
    spdlog::info("LOCAL mode detected");
    return;
  }
  spdlog::info("AD mode detected");
  spdlog::info("Getting AD info...");
  Database db(MAPPING_DB_PATH);
  auto rows = db.query("SELECT workgroup, ldap_url FROM mapping_config LIMIT 1");
  // at() throws when the table has no row, so the run stops with an error instead of reading past
  // the end.
  std::string workgroup = rows.at(0).at(0).bytes;
  auto dc = controller_of(rows.at(0).at(1).bytes);
  if (!dc) throw std::runtime_error("Failed to get domain controller address");
  spdlog::info("AD info:");
  spdlog::info("workgroup = {}", workgroup);
  spdlog::info("dc_ip = {}", *dc);
  // Must be read before "net setauthuser delete" below removes the saved user.
  std::string user = saved_user_of(run_ok({"net", "getauthuser"}).out);

  remove_samba_tdb_files();

  spdlog::info("Leave domain");
  // The password goes to net on standard input, never on its command line.
  std::string password = ask_password("Password for " + user + ": ").value_or("");
  CommandResult r = run_command({{"net", "ads", "leave", workgroup, "-S", *dc, "-U", user}, password + "\n"});
  secure_storage::wipe(password);
  if (!r.ok()) spdlog::info("Failed to leave domain");

  spdlog::info("Remove authuser");
  r = run_command({{"net", "setauthuser", "delete"}});
  // A command that never started has no error output, so the reason for the failed start is logged
  // instead.
  if (!r.ok()) spdlog::info("Failed to delete authuser. ERROR: {}", printable(r.started ? r.err : r.start_error));

  spdlog::info("Reset nsswitch config");
  replace_file_atomically(reset_nsswitch(read_text_file(kNsswitch)), kNsswitch);
  spdlog::info("Reset ntp settings");
  if (path_exists(kNtpConf)) replace_file_atomically(without_lines_containing(read_text_file(kNtpConf), *dc), kNtpConf);
}

// The .local copy is both the source and the signal: without it nothing is restored and networking
// is not restarted. It is removed only after its text has been written back, so a failed write
// keeps it for another try. Errors are logged and the reset goes on.
void reset_dhclient() {
  spdlog::info("Reset dhclient configuration");
  try {
    if (!path_exists(kDhclientLocal)) return;
    write_file_atomically(read_text_file(kDhclientLocal), kDhclient);
    fs::remove(kDhclientLocal);
    spdlog::info("Restart networking.service");
    services_action({"networking.service"}, "restart");
  } catch (const std::exception &e) {
    spdlog::info("Failed to reset dhclient.conf. ERROR: {}", e.what());
  }
}

void reset_sharename() {
  std::vector<std::string> backed_up;
  try {
    for (const char *p : {kSmbConf, SHARENAME_FILE}) {
      // A path is listed only once its backup has succeeded, so the handler below does not restore
      // from a backup that was not made in this run.
      if (path_exists(p)) backup_file(p), backed_up.push_back(p);
    }
    std::string current = get_sharename();
    if (current == kDefaultShareName) {
      spdlog::info("Sharename didn't change. Current name {}", current);
      return;
    }
    write_file_atomically(kDefaultShareName, SHARENAME_FILE);
    spdlog::info("Change sharename to default {} -> {}", current, kDefaultShareName);
    // The share name is stored in two files, and the name file is already changed here. If this
    // second write fails, the handler puts both back so that they agree again.
    replace_file_atomically(rename_share(read_text_file(kSmbConf), current, kDefaultShareName), kSmbConf);
  } catch (const std::exception &e) {
    for (const auto &p : backed_up) {
      // Each file has its own try, so a failed restore of one does not keep the other from being
      // restored, and the original error is still logged.
      try {
        write_file_atomically(read_text_file(p + ".bak"), p);
      } catch (...) {
      }
    }
    spdlog::info("Failed to reset sharename, ERROR: {}", e.what());
  }
}

void reset_proxy() {
  spdlog::info("Reset proxy configuration");
  // The whole file is emptied, not just its proxy lines, so other variables set there go as well.
  write_file_atomically("", kEnvironment);
  if (path_exists(kAptProxy)) {
    fs::remove(kAptProxy);
    CommandResult r = run_command({{"apt-get", "clean"}, "", std::chrono::minutes(10)});
    if (!r.ok()) spdlog::info("Failed to clean apt cache. Error: {}", printable(r.started ? r.err : r.start_error));
  }
  // Appliances without the chroot have no copy to keep in line.
  if (fs::is_directory(fs::path(kChrootEnvironment).parent_path())) write_file_atomically("", kChrootEnvironment);
}

void reset_service_account() {
  spdlog::info("Reset kalvorservice password");
  auto password = get_keyring(DEFAULT_PASSWORDS_KEYRING).get_password(DEFAULT_PASSWORDS_SERVICE, kServiceAccount);
  if (!password) throw std::runtime_error(std::string("No default password for ") + kServiceAccount);
  // passwd asks for the new password twice, hence the two equal lines on its standard input.
  std::string input = *password + "\n" + *password + "\n";
  secure_storage::wipe(*password);
  CommandResult r = run_command({{"passwd", kServiceAccount}, input});
  // Wiped before the result is checked, because the throw below would skip it.
  secure_storage::wipe(input);
  if (!r.ok()) throw CommandError("passwd " + std::string(kServiceAccount) + " failed: " + r.failure());
}

// The old configuration is kept under a name with the local time rather than deleted, and its
// original path is free afterwards.
void move_state_folder() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string target = std::string(ZRT_SHARE_PATH) + "/reset_conf_" + supportpack::bundle_time_text(local);
  spdlog::info("Rename config folder to {}", target);
  move_path(CONFIG_PATH, target);
}

// The services are started only as the last step, once every file they read has been reset.
// Functions that catch their own errors let the sequence continue; anything thrown past them lands
// in the handler below.
int run() {
  try {
    spdlog::info("Start config reset");
    services_action(kServices, "stop");
    collect_logs();
    reset_hostd();
    reset_orchestrator();
    leave_domain();
    reset_dhclient();
    spdlog::info("Reset smb.conf");
    reset_sharename();
    run_ok({kSambaTool, "2"});
    reset_proxy();
    spdlog::info("Reset nginx configuration");
    // nginx is in the list of stopped services, so this configuration takes effect when the
    // services are started at the end.
    write_file_atomically(read_text_file(kNoSslConf), kNginxConf);
    spdlog::info("Reset kalvor users permissions");
    // A file that is already gone is not an error for remove; a real failure, such as a refused
    // deletion, throws and stops the run.
    for (const char *p : {kPermMap, kGroupMap}) fs::remove(p);
    reset_service_account();
    move_state_folder();
    services_action(kServices, "start");
    spdlog::info("Reset config successfully");
    std::cout << "Reset config successfully" << std::endl;
    return 0;
  } catch (const std::exception &e) {
    // The reason goes to the log; the terminal shows only where to find it.
    spdlog::error("{}", e.what());
    std::cout << "ERROR: failed to reset config, for more information see " << kLogFile << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Returns the appliance to its unconfigured state."};
  // The command line is handled before the root check, so a call that ends here needs no root
  // rights. Logging is set up after that check.
  if (auto status = parse_command_line(app, argc, argv)) return *status;
  if (::geteuid() != 0) {
    std::cout << "You need to be root or use \"sudo\" to perform this command." << std::endl;
    return 1;
  }
  setup_tool_logging(kLogFile);
  return run();
}
