// migrate12: finishes the move of a version 12 appliance's configuration that an earlier step
// left in a folder on the data volume. The exit status tells the caller what went wrong: a
// missing input, a refused domain join, or anything else.
#include <spdlog/spdlog.h>

#include <memory>

#include "appliance_ops.hpp"
#include "cli.hpp"
#include "migration.hpp"
#include "paths.hpp"
#include "settings_migration.hpp"
#include "tool_log.hpp"
#include "v12_folder.hpp"

namespace cm = common_migration;
namespace cu = common_utils;

namespace {

constexpr const char *kLogFile = "/var/log/kalvor_migrate12.log";

enum Status { kOk = 0, kConfigMissing = 1, kJoinFailed = 2, kOtherFailure = 3 };

void migrate() {
  const std::string folder = cm::kV12Folder;
  cm::check_required_files(folder, cm::v12_required_files());
  cm::copy_configs(folder, cm::v12_copied_files(), cu::ETC_KALVOR_PATH);
  std::unique_ptr<cm::Migration> migration;
  if (cu::get_auth_mode(cu::MAPPING_DB_PATH) == "AD")
    migration = std::make_unique<cm::MigrationAD>(folder);
  else
    migration = std::make_unique<cm::MigrationLocal>(folder);
  migration->migrate();
  cm::trigger_user_automapping();
  cm::force_update_ssl_certificate();
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Finishes the migration of a version 12 appliance's configuration from " + std::string(cm::kV12Folder)};
  if (auto status = cu::parse_command_line(app, argc, argv)) return *status;
  cu::setup_tool_logging(kLogFile, "%H:%M:%S,%# %* %v");

  try {
    migrate();
    return kOk;
  } catch (const cm::ConfigMissingError &e) {
    spdlog::error("Cannot proceed migration, some configs are missing: {}", e.what());
    return kConfigMissing;
  } catch (const cm::JoinADError &e) {
    spdlog::error("Failed to configure a connection to Active Directory: {}", e.what());
    return kJoinFailed;
  } catch (const std::exception &e) {
    spdlog::error("Migration failed, unknown error.\n{}", e.what());
    return kOtherFailure;
  }
}
