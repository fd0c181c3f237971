// What storprov reads from the storage tools (mount, parted, pvs, pvdisplay, vgs, vgdisplay, lvs,
// file, df, virt-what, lsblk) and the decisions taken on it. Nothing here starts a process, so
// every rule is tested on recorded outputs of the real tools.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace storage {

enum class Outcome { success, error, invalid };
const char *outcome_name(Outcome outcome);

// --- boot device -----------------------------------------------------------------------------
struct BootDevice {
  std::string partition;  // /dev/sda1
  std::string device;     // /dev/sda
};
// From the output of `mount`: the first line mounted "on /boot"; none without such a line.
std::optional<BootDevice> parse_boot_device(const std::string &mount_output);
// The drive holding a partition: /dev/nvme0n1p2 -> /dev/nvme0n1, /dev/sda1 -> /dev/sda.
std::string drive_of_partition(const std::string &partition);

// --- platform --------------------------------------------------------------------------------
enum class ControllerKind { none, scsi, ata, xen_hvm, kvm_virtio, aws_nvme };
const char *controller_kind_name(ControllerKind kind);
// A probe's answer: started and exited 0, and what it printed.
struct ProbeAnswer {
  bool ok = false;
  std::string out, err;
};
// The questions the platform decision may ask, each at most once and only when needed.
struct PlatformProbes {
  virtual ~PlatformProbes() = default;
  virtual ProbeAnswer bios_vendor() = 0;   // dmidecode -s bios-vendor
  virtual ProbeAnswer virt_what() = 0;     // virt-what
  virtual ProbeAnswer scsi_devices() = 0;  // lsblk -S
};
ControllerKind decide_controller(PlatformProbes &probes);

// --- parted ----------------------------------------------------------------------------------
struct PartitionRecord {
  std::string disk_size;  // the drive's size text as far as it was read
  std::string partition_num, start_cylinder, end_cylinder, size, type;
  std::string flags;      // "lvm" or "Invalid"
};
struct PartitionTable {
  std::optional<std::string> disk_size;
  std::vector<PartitionRecord> partitions;
};
PartitionTable parse_parted_print(const std::string &output, const std::string &drive);
bool parted_says_no_label(const std::string &output);
// A parted size text in megabytes: GB x 1000, MB x 1, TB x 1000000, any other unit 0.
double size_text_to_mb(const std::string &text);
// A decimal number that may use a comma as decimal point ("19,99"); none when it is not one.
std::optional<double> parse_decimal(const std::string &text);

// Why a drive is left out of the data group; none when it may be used.
constexpr double kMaxDriveMb = 62000000;          // 62 TB
constexpr double kMaxUnallocatedMb = 200000;      // 200 GB
bool drive_size_usable(double drive_mb);
// Megabytes of the drive not covered by its partitions.
double unallocated_mb(double drive_mb, const std::vector<PartitionRecord> &partitions);

// --- LVM -------------------------------------------------------------------------------------
struct PvRecord {
  std::string pvname;
  std::optional<std::string> vgname;
  std::string size, allocatable, uuid;
};
struct VgRecord {
  std::string vgname, status, rw, size, uuid;
};
std::vector<std::string> parse_pvs(const std::string &output);
PvRecord parse_pvdisplay(const std::string &output);
// First field of every line without `header_word` (vgs: "VFree", lvs: "LSize").
std::vector<std::string> parse_first_fields(const std::string &output, const std::string &header_word);
VgRecord parse_vgdisplay(const std::string &output);

// May this physical volume join the data group?
bool pv_suitable(const std::optional<PvRecord> &record, const std::vector<std::string> &reserved_pvs);

constexpr long kDefaultMaxGb = 512000;
// Refused when the group would reach the limit plus a margin of 1999 GB.
bool extension_exceeds_limit(double vg_gb, double pv_gb, double limit_gb);

// --- file systems ----------------------------------------------------------------------------
enum class FsKind { xfs, btrfs, unknown };
FsKind classify_file_output(const std::string &file_output);

struct MountEntry {
  std::string device, mount_point, type, options;
};
std::vector<MountEntry> parse_mount_table(const std::string &mount_output);

struct DfUsage {
  std::string capacity, used, available;
};
std::optional<DfUsage> parse_df_usage(const std::string &df_output);
std::optional<std::string> parse_df_type(const std::string &df_output);

// /etc/fstab with every line naming `device` then `mount_point` dropped and the new entry last.
std::string fstab_with_entry(const std::string &fstab, const std::string &device, const std::string &mount_point,
                             const std::string &type, const std::string &options);

// --- configuration ---------------------------------------------------------------------------
using ConfigMap = std::map<std::string, std::string>;
// "2000GB" / "2000gb" -> 2000; anything not ending in GB -> 0. A number before GB that is not a
// whole number gives 0 and sets `malformed`.
long parse_gb_setting(const std::string &value, bool *malformed = nullptr);
// The group limit in GB from the configuration and the volume's kind.
long max_filesystem_size(long max_storage_limit, long test_max_xfs_volume_size, FsKind kind);

std::string lower(std::string text);
std::vector<std::string> split_ws(const std::string &text);
std::vector<std::string> lines_of(const std::string &text);

}  // namespace storage
