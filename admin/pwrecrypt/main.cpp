// pwrecrypt: gives the appliance its own crypt key and moves the stored credentials from the
// shared old configuration key over to it (after a migration or at service start), or moves
// the AD administrator's password into the keyring during the upgrade that introduced the key.
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "cli.hpp"

#include "credentials.hpp"
#include "file_ops.hpp"
#include "reencryptor_utils.hpp"
#include "tool_log.hpp"

using namespace reencryptor_utils;

namespace {

enum class Mode { None, Migration, ServiceStart, Upgrade };

int run(Mode mode) {
  bool made_key = false;
  try {
    switch (mode) {
      case Mode::None:
        spdlog::error("Script mode should be specified, use --help to find available modes");
        return 1;
      case Mode::Migration:
        spdlog::info("Re-encrypting passwords in migration mode");
        break;
      case Mode::ServiceStart:
        spdlog::info("Re-encrypting passwords during service start");
        if (common_utils::path_exists(UUID_PATH)) {
          spdlog::info("UUID was already generated, no need to re-encrypt passwords");
          return 0;
        }
        break;
      case Mode::Upgrade: {
        spdlog::info("Re-encrypting passwords during upgrade to 12.24");
        Bytes key = common_utils::get_crypt_file_password(UUID_PATH);
        try {
          Managers managers;
          managers.push_back(std::make_unique<ADReencryption>(key, key));
          do_reencryption(managers);
        } catch (const std::exception &e) {
          spdlog::info("Re-encryption failed during Upgrade. {}", e.what());
          throw;
        }
        secure_storage::wipe(key);
        return 0;
      }
    }
    Bytes new_key = generate_uuid();
    made_key = true;
    if (is_fresh_deploy()) {
      spdlog::info("Do not need to perform re-encryption for fresh deploy");
      return 0;
    }
    auto settings = secure_storage::CryptoSettings::load();
    Managers managers = all_managers(settings, settings.fallback_key(), new_key);
    secure_storage::wipe(new_key);
    do_reencryption(managers);
    spdlog::info("Successfully finished re-encryption");
    return 0;
  } catch (const std::exception &e) {
    spdlog::error("Failed to re-encrypt passwords:{}", e.what());
    // Without the new key the shared key stays in force and the next service start tries again.
    if (made_key) ::unlink(UUID_PATH);
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Re-encrypts the stored credentials with the appliance's own crypt key."};
  bool migration = false, service_start = false, upgrade = false;
  app.add_flag("-m,--migration_mode", migration, "run after a migration");
  app.add_flag("-s,--service_start_mode", service_start, "run when the appliance's services start");
  app.add_flag("-u,--upgrade_mode", upgrade, "run during the upgrade that introduced the local crypt key");
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  common_utils::setup_tool_logging("/var/log/kalvor_pwrecrypt.log");
  Mode mode = migration ? Mode::Migration : service_start ? Mode::ServiceStart : upgrade ? Mode::Upgrade : Mode::None;
  return run(mode);
}
