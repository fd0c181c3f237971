/*
 * Cuts the printed output of storage tools into small records and takes the provisioning decisions
 * by plain comparisons on them. Most parsers follow one path: lines_of cuts the text, split_ws
 * cuts a line into fields, and a field is taken by position after the field count is checked. Text
 * that does not fit gives an empty list, an absent optional, an empty field or 0, so callers have
 * to test for those. No state is kept between calls, and decide_controller alone asks for further
 * input, through the probes handed to it.
 */
#include "storage_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <spdlog/spdlog.h>

#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

const char *outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::success: return "success";
    case Outcome::error: return "error";
    case Outcome::invalid: return "invalid";
  }
  // Reached only by a value outside the enumerators, since each named one returns from the switch.
  return "?";
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::string> split_ws(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> fields;
  // The stream operator skips whole runs of blanks, so no field is ever empty and a blank line
  // gives an empty vector.
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no extra line, but blank lines inside the text are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty part is found in every text, which is why parse_parted_print checks that drive is not
// empty first.
static bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

static bool ends_with(const std::string &text, const std::string &end) {
  // The size test has to come first, because the unsigned subtraction would wrap for a text
  // shorter than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

static std::string rstrip(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

static std::string strip(const std::string &text) {
  size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  return rstrip(text.substr(b));
}

// --- boot device -----------------------------------------------------------------------------

std::string drive_of_partition(const std::string &partition) {
  std::string d = partition;
  // After the loop, end is the index of the first trailing digit, or the size if there is none: 8
  // for /dev/sda1, so the final substr leaves /dev/sda.
  size_t end = d.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(d[end - 1]))) --end;
  if (contains(d, "nvme")) {
    // Only a "p" followed by the partition number is cut: /dev/nvme0n1p2 -> /dev/nvme0n1.
    if (end < d.size() && end > 0 && d[end - 1] == 'p') return d.substr(0, end - 1);
    // In a whole drive such as /dev/nvme0n1 the last digit follows an "n" and belongs to the
    // drive's name, so nothing is cut.
    return d;
  }
  return d.substr(0, end);
}

std::optional<BootDevice> parse_boot_device(const std::string &mount_output) {
  for (const auto &line : lines_of(mount_output)) {
    if (!contains(line, "on /boot")) continue;
    std::string partition = line.substr(0, line.find(' '));
    // The match on "on /boot" guarantees a blank in the line, so the name is empty only if the
    // line starts with one. Later lines are then not tried.
    if (partition.empty()) return std::nullopt;
    return BootDevice{partition, drive_of_partition(partition)};
  }
  return std::nullopt;
}

// --- platform --------------------------------------------------------------------------------

const char *controller_kind_name(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::none: return "none";
    case ControllerKind::scsi: return "SCSIDiskController";
    case ControllerKind::ata: return "ATADiskcontroller";
    case ControllerKind::xen_hvm: return "AMIXenHVMDiskController";
    case ControllerKind::kvm_virtio: return "AMIKVMDiskController";
    case ControllerKind::aws_nvme: return "AWSNVMeDiskController";
  }
  return "?";
}


// The order of the probes decides the result. A BIOS vendor containing "Google" gives scsi before
// virt-what is asked, and "kvm" followed by "aws" gives aws_nvme before the SCSI list is read. A
// failed BIOS probe is only logged, while a failed or empty virt-what answer ends in none.
ControllerKind decide_controller(PlatformProbes &probes) {
  ProbeAnswer bios = probes.bios_vendor();
  if (bios.ok && !bios.out.empty()) {
    if (contains(bios.out, "Google")) return ControllerKind::scsi;
  } else {
    spdlog::info("Failed to check GCE platform. Return code: {}, output: {}, error: {}", bios.ok ? 0 : 1,
                 printable(bios.out), printable(bios.err));
  }
  ProbeAnswer virt = probes.virt_what();
  // Stripping first makes an answer of newlines alone count as empty, so lines.front() below has
  // an element to refer to.
  std::string out = rstrip(virt.out);
  if (!virt.ok || out.empty()) {
    spdlog::error("Error detecting virtualization platform. Out {} Error {}", printable(virt.out), printable(virt.err));
    return ControllerKind::none;
  }
  auto lines = lines_of(out);
  for (auto &l : lines) l = lower(l);
  const std::string &first = lines.front();
  if (first == "xen") return ControllerKind::xen_hvm;
  if (first == "kvm") {
    if (lines.size() > 1 && lines[1] == "aws") {
      spdlog::info("Detected AWS Nitro instance, using AWSNVMeDiskController");
      return ControllerKind::aws_nvme;
    }
    // On other KVM hosts, one sd disk besides sda selects scsi: "sdb 0:0:1:0 disk" has the name in
    // field 0 and the type in field 2. If the probe fails or lists no such disk, kvm_virtio is the
    // answer.
    ProbeAnswer scsi = probes.scsi_devices();
    if (scsi.ok) {
      for (const auto &line : lines_of(scsi.out)) {
        auto f = split_ws(strip(line));
        if (f.empty() || f[0] == "sda") continue;
        if (f[0].rfind("sd", 0) == 0 && f.size() > 2 && f[2] == "disk") {
          spdlog::info("Found a SCSI disk {}", printable(f[0]));
          return ControllerKind::scsi;
        }
      }
    }
    return ControllerKind::kvm_virtio;
  }
  if (first == "vmware" || first == "hyperv" || first == "virtualbox") return ControllerKind::scsi;
  spdlog::error("Cannot recognize the hypervisor {}. Out {} Error {}", printable(first), printable(virt.out),
                printable(virt.err));
  return ControllerKind::none;
}

// --- parted ----------------------------------------------------------------------------------

PartitionTable parse_parted_print(const std::string &output, const std::string &drive) {
  PartitionTable table;
  for (const auto &line : lines_of(output)) {
    auto f = split_ws(line);
    // A partition row starts with its number; GPT rows need not say "primary" (that is only
    // the default name), and one without name or file system has four fields.
    bool numbered = !f.empty() && std::all_of(f[0].begin(), f[0].end(), [](unsigned char c) { return std::isdigit(c); });
    if ((numbered && f.size() >= 4) || (contains(lower(line), "primary") && f.size() >= 5)) {
      PartitionRecord r;
      // Rows get the drive size only if the line naming the drive came before them; otherwise the
      // text stays empty.
      r.disk_size = table.disk_size.value_or("");
      r.partition_num = f[0];
      r.start_cylinder = f[1];
      r.end_cylinder = f[2];
      r.size = f[3];
      r.type = f.size() > 4 ? f[4] : "";
      // Only the sixth field counts: "1 1049kB 21.5GB 21.5GB primary lvm" gives "lvm", and a
      // shorter row or another word there gives "Invalid".
      r.flags = f.size() > 5 && f[5] == "lvm" ? "lvm" : "Invalid";
      table.partitions.push_back(r);
    } else if (!drive.empty() && contains(line, drive)) {
      // In "Disk /dev/sdb: 21.5GB" the third field is the size.
      if (f.size() > 2) table.disk_size = f[2];
    }
  }
  return table;
}

bool parted_says_no_label(const std::string &output) { return contains(lower(output), "partition table: unknown"); }

std::optional<double> parse_decimal(const std::string &text) {
  std::string t = strip(text);
  // LVM marks rounded sizes with "<" or ">".
  if (!t.empty() && (t[0] == '<' || t[0] == '>')) t.erase(0, 1);
  std::replace(t.begin(), t.end(), ',', '.');
  if (t.empty()) return std::nullopt;
  // Checked before the conversion because strtod would also accept signs, exponents, hexadecimal
  // and "inf".
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return std::nullopt;
  // The comma is a point by now, so "19,99" passes as 19.99 while "1,234.5" has two points and is
  // refused.
  if (std::count(t.begin(), t.end(), '.') > 1) return std::nullopt;
  char *end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // A lone "." gets past the checks above; strtod converts nothing and leaves end at the start.
  if (end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

double size_text_to_mb(const std::string &text) {
  std::string t = strip(text);
  double factor;
  if (ends_with(t, "GB")) factor = 1000;
  else if (ends_with(t, "MB")) factor = 1;
  else if (ends_with(t, "TB")) factor = 1000000;
  else return 0;
  // "21.5GB" is cut to "21.5" and gives 21500. An unreadable number gives 0 just like an unknown
  // unit, and drive_size_usable refuses 0.
  auto v = parse_decimal(t.substr(0, t.size() - 2));
  return v ? *v * factor : 0;
}

bool drive_size_usable(double drive_mb) { return drive_mb > 0 && drive_mb <= kMaxDriveMb; }

// A 50000 MB drive with partitions of "20GB" and "500MB" leaves 29500. The result is not clamped,
// so rounded sizes can bring it below zero.
double unallocated_mb(double drive_mb, const std::vector<PartitionRecord> &partitions) {
  double used = 0;
  for (const auto &p : partitions) used += size_text_to_mb(p.size);
  return drive_mb - used;
}

// --- LVM -------------------------------------------------------------------------------------

std::vector<std::string> parse_pvs(const std::string &output) {
  std::vector<std::string> pvs;
  // Lowering the whole text also lowers the returned names, so a caller comparing them must use
  // lower case.
  for (const auto &line : lines_of(lower(output))) {
    if (contains(line, "pfree")) continue;
    auto f = split_ws(line);
    if (f.empty()) continue;
    pvs.push_back(f[0]);
  }
  return pvs;
}

PvRecord parse_pvdisplay(const std::string &output) {
  PvRecord r;
  for (const auto &raw : lines_of(output)) {
    std::string line = lower(raw);
    auto f = split_ws(line);
    // Skips title lines such as "--- Physical volume ---", which hold no value.
    if (contains(line, "physical")) continue;
    if (contains(line, "pv name")) {
      if (f.size() > 2) r.pvname = f[2];
    } else if (contains(line, "vg name")) {
      // A volume in no group prints "VG Name" with nothing after it. vgname then stays absent, and
      // pv_suitable relies on that.
      if (f.size() > 2) r.vgname = f[2];
    } else if (contains(line, "pv size")) {
      // The number is kept without its unit; a leading "<" stays and is removed by parse_decimal.
      if (f.size() > 2) r.size = f[2];
    } else if (contains(line, "allocatable")) {
      if (f.size() > 1) r.allocatable = f[1];
    } else if (contains(line, "uuid")) {
      if (f.size() > 2) r.uuid = f[2];
    }
  }
  return r;
}

std::vector<std::string> parse_first_fields(const std::string &output, const std::string &header_word) {
  std::vector<std::string> names;
  std::string header = lower(header_word);
  for (const auto &line : lines_of(lower(output))) {
    // An empty header_word would match every line and leave the result empty.
    if (contains(line, header)) continue;
    auto f = split_ws(line);
    if (!f.empty()) names.push_back(f[0]);
  }
  return names;
}

VgRecord parse_vgdisplay(const std::string &output) {
  VgRecord r;
  for (const auto &raw : lines_of(output)) {
    std::string line = lower(raw);
    if (contains(line, "volume group")) continue;
    auto f = split_ws(line);
    // One test covers all the branches below, as each takes the third field; a label without a
    // value leaves its field empty.
    if (f.size() < 3) continue;
    if (contains(line, "vg name")) r.vgname = f[2];
    else if (contains(line, "vg status")) r.status = f[2];
    else if (contains(line, "vg access")) r.rw = f[2];
    else if (contains(line, "vg size")) r.size = f[2];
    else if (contains(line, "vg uuid")) r.uuid = f[2];
  }
  return r;
}

bool pv_suitable(const std::optional<PvRecord> &record, const std::vector<std::string> &reserved_pvs) {
  if (!record) return false;
  // pvdisplay reports "NO" for a volume not yet in a group, lowered by parse_pvdisplay. An empty
  // field, from output without that line, is refused too.
  if (record->allocatable != "no") return false;
  if (std::find(reserved_pvs.begin(), reserved_pvs.end(), record->pvname) != reserved_pvs.end()) return false;
  if (record->vgname) return false;
  return true;
}

// With a limit of 512000 the bound is 513999: 500000 + 13998 is allowed, 500000 + 13999 is
// refused.
bool extension_exceeds_limit(double vg_gb, double pv_gb, double limit_gb) { return vg_gb + pv_gb >= limit_gb + 1999; }

// --- file systems ----------------------------------------------------------------------------

FsKind classify_file_output(const std::string &file_output) {
  // Only the description counts: the path in front of it ("/dev/xfsdisk: data") must not.
  std::string text = lower(file_output);
  // "/dev/dm-0: SGI XFS filesystem data" is reduced to the part after ": "; a text without that
  // separator is classified whole.
  size_t colon = text.find(": ");
  if (colon != std::string::npos) text = text.substr(colon + 2);
  if (contains(text, "xfs")) return FsKind::xfs;
  if (contains(text, "btrfs")) return FsKind::btrfs;
  return FsKind::unknown;
}

std::vector<MountEntry> parse_mount_table(const std::string &mount_output) {
  static const char *const pseudo[] = {"proc", "sysfs", "devpts", "tmpfs", "none"};
  std::vector<MountEntry> entries;
  for (const auto &line : lines_of(mount_output)) {
    auto f = split_ws(line);
    if (f.size() < 6) continue;
    // Pseudo file systems are recognised by their source and type, never by the mount point.
    std::string source_type = lower(f[0] + " " + f[4]);
    bool skip = false;
    // A substring match, so "tmpfs" also drops devtmpfs.
    for (const char *p : pseudo) skip = skip || contains(source_type, p);
    if (skip) continue;
    // For "/dev/sda1 on /boot type ext4 (rw)" these are fields 0, 2, 4 and 5; the options keep
    // their parentheses.
    entries.push_back({f[0], f[2], f[4], f[5]});
  }
  return entries;
}

std::optional<DfUsage> parse_df_usage(const std::string &df_output) {
  auto lines = lines_of(df_output);
  if (lines.size() < 2) return std::nullopt;
  auto f = split_ws(lines[1]);
  if (f.size() < 5) return std::nullopt;
  // The positions expect a type column: "/dev/sda1 ext4 20G 5G 15G 25% /" gives 20G, 5G and 15G.
  // parse_df_type reads that same column as field 1.
  return DfUsage{f[2], f[3], f[4]};
}

std::optional<std::string> parse_df_type(const std::string &df_output) {
  auto lines = lines_of(df_output);
  if (lines.size() < 2) return std::nullopt;
  auto f = split_ws(lines[1]);
  if (f.size() < 2) return std::nullopt;
  return f[1];
}

std::string fstab_with_entry(const std::string &fstab, const std::string &device, const std::string &mount_point,
                             const std::string &type, const std::string &options) {
  std::string out;
  for (const auto &line : lines_of(fstab)) {
    // The entry names the device, blanks, then exactly the mount point (not /kalvor2).
    bool same = false;
    // Tries each occurrence of the device in the line, since an earlier one may be only the start
    // of a longer name.
    for (size_t at = line.find(device); at != std::string::npos && !same; at = line.find(device, at + 1)) {
      size_t i = at + device.size(), b = i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      // At least one blank must follow the device, so /dev/sda does not match an entry for
      // /dev/sda1.
      if (i == b || line.compare(i, mount_point.size(), mount_point) != 0) continue;
      size_t e = i + mount_point.size();
      same = e == line.size() || std::isspace(static_cast<unsigned char>(line[e]));
    }
    if (!same) out += line + "\n";
  }
  // The old entry was dropped above, so repeated calls leave a single one. The last fields turn
  // dump off and have fsck check the volume after the root file system.
  out += device + "\t" + mount_point + "\t" + type + "\t" + options + "\t0\t2\n";
  return out;
}

// --- configuration ---------------------------------------------------------------------------

long parse_gb_setting(const std::string &value, bool *malformed) {
  if (malformed) *malformed = false;
  std::string t = strip(value);
  if (!ends_with(lower(t), "gb")) return 0;
  std::string number = strip(t.substr(0, t.size() - 2));
  // The digit test refuses signs and fractions, so "1.5GB" and a bare "GB" are malformed while
  // "2000 GB" is accepted. Fifteen digits fit a 64-bit long, which keeps std::stol from throwing.
  bool whole = !number.empty() && number.size() <= 15 &&
               std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!whole) {
    if (malformed) *malformed = true;
    return 0;
  }
  return std::stol(number);
}

long max_filesystem_size(long max_storage_limit, long test_max_xfs_volume_size, FsKind kind) {
  // A configured limit wins over the test value. Only XFS is capped: 600000 becomes 512000 for xfs
  // and stays 600000 for other kinds.
  if (max_storage_limit > 0) return kind == FsKind::xfs ? std::min(max_storage_limit, kDefaultMaxGb) : max_storage_limit;
  return test_max_xfs_volume_size > 0 ? test_max_xfs_volume_size : kDefaultMaxGb;
}

}  // namespace storage
