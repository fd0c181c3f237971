// cfgmigrate: takes over another appliance's configuration from its exported archive. The
// services that read the replaced files are stopped around the work and always started again;
// the working folder is always removed.
#include <spdlog/spdlog.h>

#include <memory>

#include "appliance_ops.hpp"
#include "cli.hpp"
#include "config_archive.hpp"
#include "migration.hpp"
#include "paths.hpp"
#include "settings_migration.hpp"
#include "tool_log.hpp"

namespace cm = common_migration;
namespace cu = common_utils;

namespace {

constexpr const char *kLogFile = "/var/log/kalvor_cfgmigrate.log";
const std::vector<std::string> kServices = {"smbd", "orchestrator", "kalvor"};

// Only the exact text "AD" selects the domain migration; any other mode is handled as local.
std::unique_ptr<cm::Migration> migration_for_mode(const std::string &mode, const std::string &folder) {
  if (mode == "AD") return std::make_unique<cm::MigrationAD>(folder);
  return std::make_unique<cm::MigrationLocal>(folder);
}

// The order carries the work: services stop before files are replaced, and the inputs are copied
// out of the unpacked folder. The mode is read after that copy, and decides both whether the AD
// password input is copied too and which migration runs. An exception skips the remaining steps,
// so the completion marker is not created after a failed one.
void migrate(const std::string &archive) {
  const std::string folder = cm::kWorkingFolder;
  cu::services_action(kServices, "stop");
  cm::unpack_archive(archive, folder);
  cm::copy_inputs(folder, cm::copied_inputs());
  const auto mode = cu::get_auth_mode(cu::MAPPING_DB_PATH);
  if (mode == "AD") cm::copy_inputs(folder, {cm::kAdPasswordInput});
  cm::migrate_proxy(folder);
  migration_for_mode(mode, folder)->migrate();
  cm::force_update_ssl_certificate();
  cm::update_orchestrator_settings(folder);
  cm::make_next_sync_ffs();
  cm::create_completion_marker();
  cm::trigger_user_automapping();
}

// Runs after success and failure alike. A failed service start is only logged, so the exit status
// still tells how the migration itself went.
void finish() {
  cm::remove_working_folder(cm::kWorkingFolder);
  try {
    cu::services_action(kServices, "start");
  } catch (const std::exception &e) {
    spdlog::error("Failed to start services, reason: {}", e.what());
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"A tool for config-only migration"};
  std::string archive;
  app.add_option("export_path", archive, "Path to an archive with configuration files.")->required();
  if (auto status = cu::parse_command_line(app, argc, argv)) return *status;
  cu::setup_tool_logging(kLogFile, "%H:%M:%S,%# %* %v");

  bool ok = true;
  // The exception is held back as a flag so that finish() runs before the program returns 1.
  try {
    migrate(archive);
  } catch (const std::exception &e) {
    spdlog::error("Failed to perform config migration\n{}", e.what());
    ok = false;
  }
  finish();
  if (!ok) return 1;
  spdlog::info("Migration successful!");
  return 0;
}
