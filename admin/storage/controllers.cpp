/*
 * Runs mount, parted and sfdisk through exec_output to find the boot drive and to inspect,
 * partition and clean drives. DiskController holds the steps that are the same on each platform;
 * its subclasses supply the device name pattern, the way to rescan for new drives and, for NVMe,
 * the partition naming. The factory first decides the kind from system probes, then looks up the
 * boot device and constructs the controller. Commands report failure through their status, which
 * becomes an Outcome, an empty result or a log line.
 */
#include "controllers.hpp"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <unistd.h>
#include <iostream>
#include <spdlog/spdlog.h>

#include "exec.hpp"
#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

std::optional<BootDevice> get_boot_device_and_partition() {
  ExecResult r = exec_output({"mount"}, "", false);
  // Text on stderr counts as failure even when the status is 0, so a table that came with a
  // complaint is not used to pick the boot drive.
  if (!r.ok() || !r.err.empty()) {
    spdlog::error("Failed to get boot device. Error: {}", printable(r.err));
    return std::nullopt;
  }
  auto boot = parse_boot_device(r.out);
  if (!boot) spdlog::error("No /boot mount point found in mount output");
  return boot;
}

DiskController::DiskController(const std::optional<BootDevice> &boot) {
  if (!boot) {
    spdlog::error("Failed to detect boot device. Cannot initialize disk controller safely.");
    throw ControllerError("Boot device detection failed");
  }
  // discover_drives does not filter by this list, so the boot drive can be among its results;
  // reserved_disk_list() is what tells it apart.
  reserved_ = {boot->device};
}

// Despite being const this can write to the drive: when parted reports no label, a new GPT label
// is made and the print repeated. An empty partition list comes back for an unpartitioned drive
// and also when reading fails, so the result alone does not tell the two apart.
PartitionTable DiskController::disk_partition_show(const std::string &drive) const {
  PartitionTable table;
  // A drive without a label is labelled once; a label that does not stick ends the listing
  // instead of labelling for ever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ExecResult r = exec_output({"parted", "-s", drive, "print"});
    if (r.ok()) {
      table = parse_parted_print(r.out, drive);
      break;
    }
    if (attempt == 0 && parted_says_no_label(r.out)) {
      spdlog::warn("Cannot read partition table of {} because it has the incorrect partition type. Resetting "
                   "partiton type and retrying ....", drive);
      ExecResult label = exec_output({"parted", "-s", drive, "mklabel", "gpt"});
      if (!label.ok()) {
        spdlog::error("Cannot reset the partition type of the device {}. Error {}", drive, printable(label.err));
        break;
      }
      spdlog::info("disk_partition_show: created gpt partition on {}", drive);
      continue;
    }
    spdlog::error("Cannot read partiton table of device {} due to Error: {}", drive, printable(r.err));
    break;
  }
  if (table.partitions.empty()) spdlog::info("disk_partition_show: returns disksz, None");
  return table;
}

std::optional<long> DiskController::get_disk_size(const std::string &drive) const {
  ExecResult r = exec_output({"sfdisk", "-s", drive});
  if (!r.ok()) return std::nullopt;
  try {
    // stol stops at the newline: "1048576\n" gives 1048576 blocks, which is 1 GiB. Output without
    // a leading number throws and becomes nullopt.
    return std::stol(r.out);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

Outcome DiskController::disk_partition_create(const std::string &drive) const {
  if (drive.empty()) {
    spdlog::error("Ignoring create partition request. Partiton name not given");
    return Outcome::invalid;
  }
  if (!disk_partition_show(drive).partitions.empty()) {
    spdlog::error("Drive {} is already partitoned.", drive);
    return Outcome::invalid;
  }
  // The check above has also labelled a blank drive, which mkpart needs. The percentages span the
  // whole drive and leave the alignment to parted.
  ExecResult r = exec_output({"parted", "-s", drive, "mkpart", "primary", "0%", "100%"});
  if (!r.ok()) {
    spdlog::error("Could not auto partition drive {}. ERROR: {}", drive, r.status);
    return Outcome::error;
  }
  // The drive had no partitions, so the new one is number 1. If this step fails the partition
  // stays, and a repeated call answers invalid until it is removed.
  r = exec_output({"parted", "-s", drive, "set", "1", "lvm", "on"});
  if (!r.ok()) {
    spdlog::error("Could not auto partition drive {}. ERROR: {}", drive, printable(r.err));
    return Outcome::error;
  }
  // Rereads the drive for the log only; the outcome does not depend on it.
  disk_partition_show(drive);
  return Outcome::success;
}

Outcome DiskController::clean_disk_partitions(const std::string &drive) const {
  if (drive.empty()) {
    spdlog::error("Drive name not provided");
    return Outcome::invalid;
  }
  // Stops at the first partition that cannot be removed; those before it are already gone. A drive
  // that lists none counts as success.
  for (const auto &p : disk_partition_show(drive).partitions) {
    ExecResult r = exec_output({"parted", "-s", drive, "rm", p.partition_num});
    if (!r.ok()) {
      spdlog::error("Could not clean out partition table of dev {}. Error {}", drive, printable(r.err));
      return Outcome::error;
    }
  }
  return Outcome::success;
}

std::string DiskController::get_partition_name(const std::string &drive, int number) const {
  return drive + std::to_string(number);
}

std::vector<std::string> DiskController::sorted_glob(const std::string &pattern) {
  std::vector<std::string> paths;
  glob_t g{};
  // A pattern without a match makes glob return nonzero, which leaves the list empty. The sort
  // below is by bytes, so /dev/nvme10n1 comes before /dev/nvme2n1.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Writes `text` into a sysfs control file; false when it cannot.
static bool write_control(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  if (!f) return false;
  f << text;
  // The stream buffers, so an error from the kernel shows only once the text is flushed; without
  // this the function could report a write that failed.
  f.flush();
  return static_cast<bool>(f);
}

void SCSIDiskController::hotadd_vmdks() const {
  const std::string base = "/sys/class/scsi_host/";
  std::vector<std::string> hosts;
  if (DIR *d = ::opendir(base.c_str())) {
    while (dirent *e = ::readdir(d))
      if (std::string(e->d_name).rfind("host", 0) == 0) hosts.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(hosts.begin(), hosts.end());
  for (const auto &h : hosts) {
    std::cout << "Scanning scsi host , " << h << std::endl;
    // The three dashes are wildcards for channel, target and LUN. A host that fails is logged and
    // the others are still scanned.
    if (!write_control(base + h + "/scan", "- - -\n")) spdlog::error("Cannot scan the SCSI host {}", h);
  }
}
// One letter after sd: /dev/sdb matches, its partition /dev/sdb1 does not.
std::vector<std::string> SCSIDiskController::discover_drives() const { return sorted_glob("/dev/sd[a-z]"); }

void ATADiskcontroller::hotadd_vmdks() const { spdlog::error("Hot add is not supported for ATA drives"); }
std::vector<std::string> ATADiskcontroller::discover_drives() const { return sorted_glob("/dev/hd[a-z]"); }

void AMIXenHVMDiskController::hotadd_vmdks() const { spdlog::error("Hot add is not supported for AMI XVD drives"); }
std::vector<std::string> AMIXenHVMDiskController::discover_drives() const { return sorted_glob("/dev/xvd[a-z]"); }

void AMIKVMDiskController::hotadd_vmdks() const { spdlog::error("Hot add is not supported for AMI VDA drives"); }
std::vector<std::string> AMIKVMDiskController::discover_drives() const { return sorted_glob("/dev/vd[a-z]"); }

std::string AWSNVMeDiskController::get_partition_name(const std::string &drive, int number) const {
  // The drive name ends in a digit, so a "p" separates the partition number: /dev/nvme1n1 and 1
  // give /dev/nvme1n1p1.
  return drive + "p" + std::to_string(number);
}
void AWSNVMeDiskController::hotadd_vmdks() const {
  for (const auto &c : sorted_glob("/sys/class/nvme/nvme*")) {
    std::string file = c + "/rescan_controller";
    if (::access(file.c_str(), F_OK) != 0) continue;
    if (!write_control(file, "1\n")) spdlog::error("Cannot rescan NVMe controller {}", c);
  }
}
std::vector<std::string> AWSNVMeDiskController::discover_drives() const { return sorted_glob("/dev/nvme*n1"); }

namespace {
ProbeAnswer probe(const std::vector<std::string> &argv) {
  ExecResult r = exec_output(argv);
  return ProbeAnswer{r.ok(), r.out, r.err};
}
struct SystemProbes : PlatformProbes {
  ProbeAnswer bios_vendor() override { return probe({"dmidecode", "-s", "bios-vendor"}); }
  ProbeAnswer virt_what() override { return probe({"virt-what"}); }
  ProbeAnswer scsi_devices() override { return probe({"lsblk", "-S"}); }
};
}  // namespace

bool DiskControllerFactory::is_gce_platform() {
  ProbeAnswer a = probe({"dmidecode", "-s", "bios-vendor"});
  return a.ok && a.out.find("Google") != std::string::npos;
}

// Constructing any controller without a boot device throws ControllerError; kind none gives
// nullptr whatever boot holds.
std::unique_ptr<DiskController> DiskControllerFactory::make(ControllerKind kind, const std::optional<BootDevice> &boot) {
  switch (kind) {
    case ControllerKind::scsi: return std::make_unique<SCSIDiskController>(boot);
    case ControllerKind::ata: return std::make_unique<ATADiskcontroller>(boot);
    case ControllerKind::xen_hvm: return std::make_unique<AMIXenHVMDiskController>(boot);
    case ControllerKind::kvm_virtio: return std::make_unique<AMIKVMDiskController>(boot);
    case ControllerKind::aws_nvme: return std::make_unique<AWSNVMeDiskController>(boot);
    case ControllerKind::none: break;
  }
  return nullptr;
}

std::unique_ptr<DiskController> DiskControllerFactory::get_disk_controller() {
  SystemProbes probes;
  ControllerKind kind = decide_controller(probes);
  if (kind == ControllerKind::none) return nullptr;
  try {
    // The boot lookup runs only after a kind was found, and inside the try, so its failure also
    // ends as nullptr.
    return make(kind, get_boot_device_and_partition());
  } catch (const ControllerError &) {
    return nullptr;  // logged by the construction
  }
}

}  // namespace storage
