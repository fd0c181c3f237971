// keydowngrade: moves the stored credentials back to the shared old configuration key before a
// downgrade, then removes the appliance's own crypt key.
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "cli.hpp"

#include "credentials.hpp"
#include "file_ops.hpp"
#include "reencryptor_utils.hpp"
#include "tool_log.hpp"

using namespace reencryptor_utils;

int main(int argc, char **argv) {
  CLI::App app{"Re-encrypts the stored credentials with the shared old configuration key and removes the local crypt key."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  common_utils::setup_tool_logging("/var/log/kalvor_keydowngrade.log", common_utils::kTimeDashMessage, true);
  // Without a local key there is nothing to move back; status 1 tells the caller that no
  // re-encryption took place.
  if (!common_utils::path_exists(UUID_PATH)) {
    spdlog::warn("Local uuid does not exists, will not re-encrypt");
    return 1;
  }
  try {
    spdlog::info("Started re-encrypting data with old keys");
    Bytes key = common_utils::get_crypt_file_password(UUID_PATH);
    // A fresh deployment has no stored credentials to convert, so just the key file is removed.
    if (!is_fresh_deploy()) {
      auto settings = secure_storage::CryptoSettings::load();
      // The local key is passed as the old one and the shared key as the new one, which sets the
      // direction.
      Managers managers = all_managers(settings, key, settings.fallback_key());
      do_reencryption(managers);
    }
    // The key file goes last: if re-encryption throws, the restored data still needs this key to
    // be read.
    secure_storage::wipe(key);
    if (::unlink(UUID_PATH) != 0) throw common_utils::FileError(std::string("Cannot remove ") + UUID_PATH);
    spdlog::info("Successfully re-encrypted data with old keys!");
    return 0;
  } catch (const std::exception &e) {
    spdlog::info("Failed to downgrade keys :{}", e.what());
    return 1;
  }
}
