// storprov: folds every spare drive of the appliance into the data volume group, creates or
// grows the data volume and its file system, registers it in /etc/fstab and remounts; shows
// the storage table and, for recovery, takes a drive out of the group.
#include <iostream>
#include <map>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>

#include "cli.hpp"
#include "controllers.hpp"
#include "exec.hpp"
#include "filesystem.hpp"
#include "lvm.hpp"
#include "provision.hpp"
#include "storage_text.hpp"
#include "terminal.hpp"
#include "tool_log.hpp"

using namespace storage;

namespace {

struct Options {
  std::optional<std::string> autoprovision, init_vmdks, log_level, clean_disks, show_storage, unit_test;
};

bool is(const std::optional<std::string> &value, const std::string &expected) {
  return value && lower(*value) == expected;
}

spdlog::level::level_enum log_level(const std::optional<std::string> &value) {
  if (!value) return spdlog::level::debug;
  if (*value == "error") return spdlog::level::err;
  if (*value == "debug") return spdlog::level::debug;
  return spdlog::level::info;
}

// The option and configuration map, as the tool logs and prints it.
std::string describe(const Options &o, const StorageConfig &c) {
  std::string text = "{";
  auto add = [&](const std::string &key, const std::string &value) {
    text += (text.size() > 1 ? ", " : "") + ("'" + key + "': ") + value;
  };
  auto opt = [&](const char *key, const std::optional<std::string> &v) {
    add(key, v ? "'" + common_utils::printable(*v) + "'" : "None");
  };
  opt("--autoprovision", o.autoprovision);
  opt("--init_vmdks", o.init_vmdks);
  opt("--log_level", o.log_level);
  opt("--clean_disks", o.clean_disks);
  opt("--show_storage", o.show_storage);
  opt("--unit_test", o.unit_test);
  if (c.max_storage_limit) add("max_storage_limit", std::to_string(*c.max_storage_limit));
  if (c.test_max_xfs_volume_size) add("test_max_xfs_volume_size", std::to_string(*c.test_max_xfs_volume_size));
  if (c.test_max_ext3_volume_size) add("test_max_ext3_volume_size", std::to_string(*c.test_max_ext3_volume_size));
  return text + "}";
}

// The platform's controller; a platform without one ends the run with a clear message.
std::unique_ptr<DiskController> controller_or_exit() {
  auto controller = DiskControllerFactory::get_disk_controller();
  if (!controller) {
    spdlog::error("No disk controller for this platform. Cannot proceed.");
    std::cerr << "storprov: no disk controller for this platform (see " << kStorageLog << ")" << std::endl;
    std::exit(1);
  }
  return controller;
}

// A new installation: the volume becomes XFS. Gives the exit status, or none to go on.
std::optional<int> provision_new_volume(const DiskController &controller) {
  spdlog::info("No filesystem found on {}. Creating a new one", KALVOR_LV_DEVICE);
  XFSFileSystem fs(KALVOR_LV_DEVICE);
  if (auto_discover_drives(controller) != Outcome::success) return 1;
  if (!expand_volume_group()) {
    spdlog::info("Storage device was not updated");
    return std::nullopt;
  }
  lvm_lv_create();
  fs.unmount_fs();
  if (fs.create_fs() != Outcome::success) {
    spdlog::error("failed to create filesystem");
    return 1;
  }
  spdlog::info("filesystem created successfully");
  if (fs.create_fstab_entry() != Outcome::success) {
    spdlog::error("failed to create fstab entry");
    return 1;
  }
  spdlog::info("fstab entry created successfully");
  return std::nullopt;
}

// An existing volume: grown offline when the group grew. Gives the exit status, or none.
std::optional<int> expand_existing_volume(const DiskController &controller, const FileSystem &fs) {
  if (fs.unmount_fs() != Outcome::success) {
    spdlog::error("File system mounted on {}. Auto expansion Operations will not be carried out", fs.phy_name());
  } else {
    spdlog::error("unmounted {} now will carry out auto expansion", KALVOR_MOUNTPOINT);
    if (auto_discover_drives(controller) != Outcome::success) return 1;
    if (expand_volume_group()) {
      if (lvm_lv_extend() != Outcome::success || extend_fs(fs) != Outcome::success) {
        spdlog::error("failed to extend filesystem");
        return 1;
      }
      spdlog::info("filesystem extended successfully");
    } else {
      spdlog::info("Storage device was not updated");
    }
  }
  fs.create_fstab_entry();
  return std::nullopt;
}

void remount_all() {
  ExecResult r = exec_output({"/bin/mount", "-a"});
  if (!r.ok()) {
    spdlog::error("Could not remount filesystems. Error {}", common_utils::printable(r.err));
    spdlog::error("failed to remount filesystem. (run mount -a on command line to see if it helps)");
  } else {
    spdlog::info("remounted filesystems.");
  }
}

}  // namespace

int main(int argc, char **argv) {
  // 1. Options, configuration, log.
  Options o;
  CLI::App app{"Storage provisioning of the appliance", "storprov"};
  app.add_option("--autoprovision", o.autoprovision, "Automatically detect storage");
  app.add_option("--init_vmdks", o.init_vmdks, "Scan SCSI bus to instiate hot added vmdks");
  app.add_option("--log_level", o.log_level, "Set the log level");
  app.add_option("--clean_disks", o.clean_disks, "Cleanup disks. (Testing only)");
  app.add_option("--show_storage", o.show_storage, "Show provisioned disk information");
  app.add_option("--unit_test", o.unit_test, "Drive the unit tests");
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;

  common_utils::setup_tool_logging(kStorageLog, kStorageLogPattern, false, log_level(o.log_level));
  spdlog::flush_on(spdlog::level::trace);
  const StorageConfig config = read_configuration();
  set_storage_limits({config.max_storage_limit.value_or(0), config.test_max_xfs_volume_size.value_or(0)});
  spdlog::debug("Configs {}", describe(o, config));

  try {
    // 2. The boot partition is never touched.
    auto boot = get_boot_device_and_partition();
    if (!boot) {
      spdlog::error("Failed to detect boot device and partition. Cannot proceed safely.");
      std::cerr << "storprov: failed to detect boot device and partition. Cannot proceed safely." << std::endl;
      return 1;
    }
    KALVOR_RESERVED_PVS = {boot->partition};

    // 3. Removal of a drive from the group, after confirmation.
    if (o.clean_disks) {
      auto answer = common_utils::ask("Filesystem and all data will be gone. Are you sure (Yes/No): ");
      if (answer && *answer == "Yes") {
        auto controller = controller_or_exit();
        cleanup_disk_from_vg(*o.clean_disks, *controller);
      } else {
        std::cout << "No action taken" << std::endl;
      }
    }

    // 4. Hot-added drives.
    if (is(o.init_vmdks, "yes")) controller_or_exit()->hotadd_vmdks();

    // 5.-8. Create or grow the data volume, register it, remount.
    if (is(o.autoprovision, "yes")) {
      auto controller = controller_or_exit();
      auto fs = get_filesystem_obj(KALVOR_LV_DEVICE);
      auto status = fs ? expand_existing_volume(*controller, *fs) : provision_new_volume(*controller);
      if (status) return *status;
      remount_all();
    }

    // 9. The storage table.
    if (is(o.show_storage, "disks")) show_storage(*controller_or_exit(), std::cout);

    // 10. Test hooks.
    if (o.unit_test && *o.unit_test == "read_configuration") std::cout << "==> " << describe(o, config) << std::endl;
    if (o.unit_test && *o.unit_test == "get_max_filesystem_size") std::cout << get_max_filesystem_size() << std::endl;
  } catch (const std::exception &e) {
    spdlog::error("storprov failed: {}", e.what());
    std::cerr << "storprov: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
