// reserveduser: creates the reserved local SMB account through which the synchronisation
// service works on the share, and gives it a new random password in Samba and in the keyring.
#include <spdlog/spdlog.h>

#include "cli.hpp"

#include "command_runner.hpp"
#include "credentials.hpp"
#include "short_uuid.hpp"
#include "storage_layout.hpp"
#include "tool_log.hpp"

namespace {

// Passed to useradd, smbpasswd and the keyring alike, so the three must keep using this one
// constant.
const char *const kAccount = "kalvor_smb_admin_reserved";
const char *const kKeyringService = "smb_config";
constexpr int kUserExists = 9;  // useradd's status for an existing account

// Creates the account if needed, then sets one fresh password in Samba first and the keyring
// second. A repeat run keeps the account and replaces the password in both. The result is the
// process exit status.
int run() {
  using namespace common_utils;
  try {
    spdlog::info("create user {}", kAccount);
    std::vector<std::string> useradd{"useradd", kAccount, "-s", "/bin/false"};
    CommandResult r = run_command({useradd, "", std::chrono::seconds(100)});
    if (!r.started) throw CommandError(r.start_error);
    // An existing account is not an error: control falls through to the password step, which is
    // what makes a rerun work.
    if (r.exit_status == kUserExists) {
      spdlog::info("user {} already exists", kAccount);
    } else if (!r.ok()) {
      // A signal is logged as a negative number: death by signal 15 reads -15, an ordinary exit
      // status stays positive.
      spdlog::error("cmd {} failed with code {}", command_text(useradd), r.signal ? -r.signal : r.exit_status);
      return 1;
    }
    std::string password = uuid4_text();
    // With -s smbpasswd reads the new password and its confirmation from standard input, hence the
    // two identical lines; this keeps it out of the argument list. -a adds the Samba entry when
    // there is none.
    r = run_command({{"/usr/bin/smbpasswd", "-a", "-s", kAccount}, password + "\n" + password + "\n",
                     std::chrono::seconds(100)});
    if (!r.ok()) {
      secure_storage::wipe(password);
      spdlog::error("failed to set password for user {}, error={}", kAccount, r.started ? printable(r.err) : r.start_error);
      return 1;
    }
    spdlog::info("set the password for {}", kAccount);
    // Reached only after Samba accepted the password, so a rejected one is not stored in the
    // keyring.
    int rc = set_keyring_password(kKeyringService, kAccount, password);
    secure_storage::wipe(password);
    if (rc == 0) spdlog::info("set password successfully in keyring");
    return rc;
  } catch (const std::exception &e) {
    spdlog::error("failed to update password for user {}, error={}", kAccount, e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Creates the reserved SMB account and gives it a new password in Samba and in the keyring."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  common_utils::setup_tool_logging("/var/log/kalvor_service.log");
  return run();
}
