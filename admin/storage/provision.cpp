/*
 * Turns the machine's drives into LVM physical volumes, gathers those into the data group, takes a
 * drive out of it again and prints the layout. Drive discovery and partitioning go through the
 * DiskController, the volume work through the LVM functions. auto_discover_drives prepares the
 * volumes and expand_volume_group then reads them back from LVM, so the first has to run before
 * the second can pick up new drives. The storage limits are only read here, not put into effect.
 */
#include "provision.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exec.hpp"
#include "filesystem.hpp"
#include "ini_file.hpp"
#include "lvm.hpp"
#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

// A missing file gives a limit of 0 without a message, an unreadable one gives a warning. The
// caller has to hand the values to set_storage_limits before they count.
StorageConfig read_configuration(const std::string &path) {
  StorageConfig config;
  if (::access(path.c_str(), F_OK) != 0) {
    config.max_storage_limit = 0;
    return config;
  }
  common_utils::IniFile ini;
  try {
    ini = common_utils::IniFile::load(path);
  } catch (const std::exception &e) {
    spdlog::warn("Cannot read {}: {}; no storage limit configured", path, e.what());
  }
  // A missing key is silently 0, while a malformed value is logged as well, so a typing error can
  // be told from an unset limit.
  auto value = [&](const char *key) -> long {
    auto text = ini.get("Storage", key);
    if (!text) return 0;
    bool malformed = false;
    long gb = parse_gb_setting(*text, &malformed);
    if (malformed)
      spdlog::warn("The value {} of {} in {} is not a whole number of GB; using 0", printable(*text), key, path);
    return gb;
  };
  config.max_storage_limit = value("max_storage_limit");
  config.test_max_xfs_volume_size = value("test_max_xfs_volume_size");
  config.test_max_ext3_volume_size = value("test_max_ext3_volume_size");
  return config;
}

// Problems with a single drive are logged and the loop moves on; a btrfs drive or an unreadable
// volume list ends the run, and changes to earlier drives stay. Success therefore means that the
// loop reached its end, not that every drive was usable. A repeated run passes over partitions
// that are already physical volumes.
Outcome auto_discover_drives(const DiskController &controller) {
  std::cout << "### Auto provisioning Drives for Kalvor storage. Please look at /var/log/kalvor_storage.log for "
               "detailed information ###\n### Initializing VM Disk Controller ###" << std::endl;
  const auto drives = controller.discover_drives();
  std::cout << "### Discovered " << drives.size() << " drives in the SCSI bus ###" << std::endl;
  if (drives.empty()) {
    std::cout << "### ERROR: NO Drives detected. Please add disks to the virtual machine ###" << std::endl;
    spdlog::error("No SCSI disks to discover");
    return Outcome::invalid;
  }
  const auto &reserved = controller.reserved_disk_list();
  for (const auto &drive : drives) {
    spdlog::info("Processing physical disk {}", drive);
    if (std::find(reserved.begin(), reserved.end(), drive) != reserved.end()) {
      spdlog::info("Ignoring reserved disk {}", drive);
      continue;
    }
    // Asked before anything is written to the drive, since the steps below may partition it and
    // initialise its partitions.
    auto [typed, kind] = get_filesystem_type(drive);
    if (typed == Outcome::success && kind == FsKind::btrfs) {
      spdlog::error("This version of Dravolen does not support disk migrations with an btrfs partition ({}). Please "
                    "use an alternative migration process or resync the data to the new Dravolen device.", drive);
      return Outcome::error;
    }
    PartitionTable table = controller.disk_partition_show(drive);
    // Later lines dereference disk_size without a check and rely on this one.
    if (!table.disk_size) {
      spdlog::error("Cannot probe scsi drive {}. Missing drive size", drive);
      continue;
    }
    const double drive_mb = size_text_to_mb(*table.disk_size);
    if (!drive_size_usable(drive_mb)) {
      spdlog::error("SCSI drive {} of size {} is too small (0 bytes) or larger than 62TB will skip.", drive,
                    *table.disk_size);
      continue;
    }
    spdlog::info("Discovered partition list {} size {}", table.partitions.size(), *table.disk_size);
    if (table.partitions.empty()) {
      std::cout << "### Creating primary partition for Kalvor volume on drive " << drive << " ###" << std::endl;
      spdlog::info("Creating a primary partition of size {} for disk {}", *table.disk_size, drive);
      if (controller.disk_partition_create(drive) != Outcome::success) {
        spdlog::error("Could not create partiton for device {}", drive);
        continue;
      }
      // The copy read earlier is empty; without reading the table again, the new partition would
      // not reach the loop below.
      table = controller.disk_partition_show(drive);
    } else {
      const double free_mb = unallocated_mb(drive_mb, table.partitions);
      // A drive with too much free space is left out entirely: its existing partitions are not
      // made into physical volumes either. A drive partitioned just above does not pass through
      // this check.
      if (free_mb > kMaxUnallocatedMb) {
        spdlog::error("There are {} MB in drive {} unallocated. This is an unsupported configuration. Please run the "
                      "recovery utility to recover this space", free_mb, drive);
        continue;
      }
    }
    // Read for each drive, so it includes volumes created in earlier rounds. Without the list
    // there is no telling which partitions are already in use by LVM, hence the stop on failure.
    auto [listed, pvs] = list_physical_volumes();
    if (listed != Outcome::success) {
      spdlog::error("Could not read the physical volume list");
      return Outcome::error;
    }
    std::cout << "### INFO: lvm_physical_volumes_show completed ###" << std::endl;
    if (table.partitions.empty()) continue;
    std::cout << "### INFO: will create lvm pyhical volume ###" << std::endl;
    for (const auto &p : table.partitions) {
      int number = 0;
      try {
        // A partition number that does not start with digits throws, and that row is skipped.
        number = std::stoi(p.partition_num);
      } catch (const std::exception &) {
        continue;
      }
      const std::string name = controller.get_partition_name(drive, number);
      // Keeps pvcreate, called below with zeroing on, away from partitions that LVM already uses.
      if (std::find(pvs.begin(), pvs.end(), name) != pvs.end()) {
        spdlog::info("Ignoring partition {} as it is already a physical volume", name);
        continue;
      }
      spdlog::info("Creating physical volume {} of size {}", name, p.size);
      std::cout << "### Creating physical volume drive partition " << name << " ###" << std::endl;
      if (lvm_create_physical_volume(name, true) != Outcome::success) {
        std::cout << "### Partition Creation Failed for " << name << " ###" << std::endl;
        spdlog::error("Could not creat a physical volume from device {}", name);
      }
    }
  }
  return Outcome::success;
}

// Returns true only when the group was created or got another volume. False covers failure and
// "nothing to add" alike; an empty volume list also ends here, because lvm_volgroup_create rejects
// it. The logical volume is not resized.
bool expand_volume_group() {
  auto [listed, pvs] = list_physical_volumes();
  if (listed != Outcome::success) {
    spdlog::error("Cannot expand the volume group. Could not detect physical volumes");
    return false;
  }
  auto [created_outcome, created] = lvm_volgroup_create(pvs);
  if (created_outcome != Outcome::success) {
    spdlog::error("Cannot create logical volume group");
    return false;
  }
  // Gets the full list, also right after creation, because lvm_volgroup_create takes a single
  // volume. With two new ones, the first makes the group and the second joins here.
  auto [extended_outcome, extended] = lvm_extend_volgroup(KALVOR_VGNAME, pvs);
  if (extended_outcome != Outcome::success) {
    spdlog::error("Cannot update logical volume group");
    return false;
  }
  return created || extended;
}

// Tells a drive's own volumes from those of drives with a longer name. For /dev/sda, /dev/sda1
// leaves "1" and matches, /dev/sdaa1 leaves "a1" and does not. For /dev/nvme0n1, /dev/nvme0n1p2
// leaves "p2", which becomes "2" and matches.
bool pv_on_drive(const std::string &pv, const std::string &drive) {
  if (drive.empty() || pv.compare(0, drive.size(), drive) != 0) return false;
  std::string rest = pv.substr(drive.size());
  if (!rest.empty() && rest[0] == 'p') rest.erase(0, 1);
  // all_of is true for an empty rest, so the second test is needed: it accepts the bare drive used
  // as a volume, but refuses a name that ends in "p" with no number.
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); }) &&
         (!rest.empty() || pv == drive);
}

// Destroys the drive's LVM data and partition table. The checks come first, and a drive without
// physical volumes returns success with nothing written. Removal deactivates the group, so the
// data volume must be unmounted beforehand.
Outcome cleanup_disk_from_vg(const std::string &drive, const DiskController &controller) {
  const auto &reserved = controller.reserved_disk_list();
  if (std::find(reserved.begin(), reserved.end(), drive) != reserved.end()) {
    spdlog::error("Cannot clean reserved disk {}", drive);
    return Outcome::invalid;
  }
  // Only a drive this machine offers is written to: any other path (a file, a partition, a
  // prefix of several drives) is refused before anything changes.
  const auto drives = controller.discover_drives();
  if (std::find(drives.begin(), drives.end(), drive) == drives.end()) {
    spdlog::error("Cannot clean {}: it is not a drive of this machine", printable(drive));
    return Outcome::invalid;
  }
  auto [listed, pvs] = list_physical_volumes();
  if (listed != Outcome::success) {
    spdlog::error("Cannot read volume list");
    return Outcome::error;
  }
  std::string joined;
  for (const auto &pv : pvs) joined += (joined.empty() ? "" : ", ") + pv;
  spdlog::debug("Checking whether disk {} is in pvlist [{}]", drive, joined);
  std::vector<std::string> mine;
  for (const auto &pv : pvs)
    if (pv_on_drive(pv, drive)) mine.push_back(pv);
  if (mine.empty()) {
    spdlog::info("Nothing to clean. The disk {} is not part of the kalvor volume", drive);
    return Outcome::success;
  }
  // Forced, because these volumes may still belong to the group. That leaves the group listing
  // members that are gone, which the repair afterwards drops, so the order matters.
  for (const auto &pv : mine)
    if (lvm_remove_physical_volume(pv, true) != Outcome::success) spdlog::error("Could not remove physical volume {}", pv);
  if (lvm_volgroup_repair() != Outcome::success) spdlog::error("Could not repair the logical volume {}", KALVOR_VGNAME);

  // Opened without O_CREAT, so a vanished device is an error and not a new file. The type is
  // checked on the open descriptor, which is the very object written to below.
  int fd = ::open(drive.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    spdlog::error("Cannot cleanup the partiton table for device {}. Error {}", drive,
                  fd < 0 ? std::strerror(errno) : "not a block device");
    if (fd >= 0) ::close(fd);
    return Outcome::error;
  }
  // 127 times 32 "0" characters: the partition table at the start of the drive is gone.
  const std::string block(32, '0');
  // The loop writes 127 * 32 = 4064 bytes from offset 0. A short write counts as failure and stops
  // it.
  bool ok = true;
  for (int i = 0; i < 127 && ok; ++i) ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  // fsync stands first so that it runs even after a failed write. Writes to a block device are
  // buffered, and an I/O error may show up only here.
  ok = ::fsync(fd) == 0 && ok;
  // Saved because close may overwrite errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (!ok) {
    spdlog::error("Cannot cleanup the partiton table for device {}. Error {}", drive, std::strerror(saved));
    return Outcome::error;
  }
  return Outcome::success;
}

// Prints one row per numbered partition; a drive without partitions gets no row. A missing welcome
// text is only logged, and the table still follows.
void show_storage(const DiskController &controller, std::ostream &out, const std::string &welcome) {
  const auto drives = controller.discover_drives();
  std::ifstream text(welcome);
  if (!text) {
    spdlog::error("Could not open {} file", welcome);
  } else {
    for (std::string line; std::getline(text, line);) out << line << "\n";
  }
  auto [listed, pvs] = list_physical_volumes();
  if (listed != Outcome::success) {
    out << "No phisical volumes configured\n";
    pvs.clear();
  }
  const std::string rule(34, '-');
  out << "Storage configuration\n" << rule << "\n";
  out << "Disk \t\tPartition\t\ttotal\t\tPart size\t\tKalvor part:\n";
  out << "====\t\t=========\t\t====\t\t====\t\t=============\n";
  for (const auto &drive : drives) {
    PartitionTable table = controller.disk_partition_show(drive);
    for (const auto &p : table.partitions) {
      std::string name;
      try {
        name = controller.get_partition_name(drive, std::stoi(p.partition_num));
      } catch (const std::exception &) {
        continue;
      }
      // "Yes" means that LVM lists the partition as a physical volume, not that it belongs to the
      // data group. That test comes first, so "reserved" appears only for a reserved partition
      // that is not in the list. When the list could not be read, no row shows "Yes".
      const char *mark = std::find(pvs.begin(), pvs.end(), name) != pvs.end() ? "Yes"
                         : std::find(KALVOR_RESERVED_PVS.begin(), KALVOR_RESERVED_PVS.end(), name) !=
                                 KALVOR_RESERVED_PVS.end()
                             ? "reserved"
                             : "No";
      out << drive << "\t\t" << p.partition_num << "\t\t" << table.disk_size.value_or("") << "\t\t" << p.size
          << "\t\t" << mark << "\n";
    }
  }
  out << rule << std::endl;
}

}  // namespace storage
