/*
 * Runs the LVM command line tools through exec_output and turns their exit status into an Outcome
 * and their text into records and name lists. Physical volumes come first, then the group is
 * created from one of them and extended with others, and last the logical volume is created or
 * grown to its share of the group. LVM itself holds the state: functions ask the tools again
 * rather than keep results. The two variables kept here, the reserved names and the storage
 * limits, have to be set before the group is built, because they decide which volumes may join and
 * how large it may get.
 */
#include "lvm.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <spdlog/spdlog.h>
#include <thread>

#include "exec.hpp"
#include "filesystem.hpp"
#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

// Compared by exact text with the names LVM reports and with those of get_partition_name, so an
// entry has to be spelled the same way, full device path included.
std::vector<std::string> KALVOR_RESERVED_PVS;
// Both limits are 0 until set_storage_limits runs. Access is not locked, so set them before other
// threads use this code.
static StorageLimits g_limits;

void set_storage_limits(const StorageLimits &limits) { g_limits = limits; }

// An empty name returns invalid without running a command. Each success blocks the caller for
// three seconds, so four partitions take at least twelve.
Outcome lvm_create_physical_volume(const std::string &device, bool zero) {
  if (device.empty()) {
    spdlog::error("Cannot create physical volume. Device name not given");
    return Outcome::invalid;
  }
  std::vector<std::string> argv{"pvcreate", device};
  // Makes pvcreate wipe the first 2048 bytes of the device, where an old label or partition table
  // would sit.
  if (zero) argv.push_back("-Zy");
  ExecResult r = exec_output(argv);
  if (!r.ok()) {
    spdlog::error("Could not create physical volume on {}. ERROR: {}", device, printable(r.err));
    return Outcome::error;
  }
  spdlog::info("Pausing 3s to let the PV information sync to disks");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return Outcome::success;
}

// Deactivates the whole group first, not only the part on this device, so the data volume has to
// be unmounted: vgchange fails while a logical volume is in use, and then nothing is removed. The
// group is not activated again here.
Outcome lvm_remove_physical_volume(const std::string &pv, bool force) {
  if (pv.empty()) {
    spdlog::error("Cannot remove physical volume. Device name not given");
    return Outcome::invalid;
  }
  if (!exec_output({"vgchange", "-an", KALVOR_VGNAME}).ok()) {
    spdlog::error("Cannot deactivate the volume group {}. Cannot remove physical volume {}", KALVOR_VGNAME, pv);
    return Outcome::error;
  }
  // Plain pvremove refuses a volume that still belongs to a group. The doubled -ff overrides that,
  // and -y answers the question that would otherwise wait for input.
  std::vector<std::string> argv = force ? std::vector<std::string>{"pvremove", "-ff", "-y", pv}
                                        : std::vector<std::string>{"pvremove", pv};
  ExecResult r = exec_output(argv);
  if (!r.ok()) {
    spdlog::error("Could not remove physical volume {}. ERROR: {}", pv, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

Outcome scan_physical_volumes() {
  ExecResult r = exec_output({"pvscan"});
  if (!r.ok()) {
    spdlog::error("Could not scan physical volumes .ERROR: {}", printable(r.err));
    return Outcome::error;
  }
  if (!r.out.empty()) spdlog::info("success scanning physical volumes.");
  return Outcome::success;
}

std::pair<Outcome, std::vector<std::string>> list_physical_volumes() {
  // The result of the scan is ignored on purpose of order only: it refreshes LVM's view, while the
  // pvs call below decides success or failure.
  scan_physical_volumes();
  ExecResult r = exec_output({"pvs"});
  if (!r.ok()) {
    spdlog::error("Could not list physical volumes .ERROR: {}", printable(r.err));
    return {Outcome::error, {}};
  }
  return {Outcome::success, parse_pvs(r.out)};
}

std::optional<PvRecord> lvm_getpv_info(const std::string &pv) {
  if (pv.empty()) {
    spdlog::error("Cannot get physical volume info of empty pv name");
    return std::nullopt;
  }
  // A capital G selects units of 1000, not 1024. vgdisplay below is called with the same unit, so
  // lvm_extend_volgroup can compare the two sizes directly.
  ExecResult r = exec_output({"pvdisplay", "--units", "G", pv});
  if (!r.ok()) {
    spdlog::error("Could not get physical volume {} info. ERROR: {}", pv, printable(r.err));
    return std::nullopt;
  }
  return parse_pvdisplay(r.out);
}

// The condition only decides whether a debug line is written. The answer comes from pv_suitable
// alone, which also receives the empty record of a failed pvdisplay.
bool lvm_is_pvsuitable_for_kalvor(const std::optional<PvRecord> &record) {
  if (record && record->vgname && record->allocatable == "no" &&
      std::find(KALVOR_RESERVED_PVS.begin(), KALVOR_RESERVED_PVS.end(), record->pvname) == KALVOR_RESERVED_PVS.end())
    spdlog::debug("Ingnoring physical volune {} because it is a member of a vg", record->pvname);
  return pv_suitable(record, KALVOR_RESERVED_PVS);
}

std::pair<Outcome, std::vector<std::string>> lvm_volgroup_show() {
  ExecResult r = exec_output({"vgs"});
  if (!r.ok()) {
    spdlog::error("Could not list volume groups ERROR: {}", printable(r.err));
    return {Outcome::error, {}};
  }
  return {Outcome::success, parse_first_fields(r.out, "VFree")};
}

std::optional<VgRecord> lvm_get_vginfo(const std::string &vg) {
  if (vg.empty()) {
    spdlog::error("Cannot display unknown vg");
    return std::nullopt;
  }
  ExecResult r = exec_output({"vgdisplay", "--units", "G", vg});
  if (!r.ok()) {
    spdlog::error("Could not get volume group info of {} ERROR: {}", vg, printable(r.err));
    return std::nullopt;
  }
  return parse_vgdisplay(r.out);
}

// Creates the group from the first suitable volume only; lvm_extend_volgroup adds others. Success
// with false means that the group already existed, and is left unchanged here, or that no volume
// was suitable and there may still be no group.
std::pair<Outcome, bool> lvm_volgroup_create(const std::vector<std::string> &pvs, const std::string &vg) {
  std::cout << "### lvm_volgroup_create:  creating volume " << vg << " ###" << std::endl;
  if (pvs.empty()) {
    spdlog::error("Cannot create volume group {} with not physical volumes", vg);
    std::cout << "### lvm_volgroup_create:  Cannot create volume group " << vg << " with not physical volumes ###"
              << std::endl;
    return {Outcome::invalid, false};
  }
  auto [listed, groups] = lvm_volgroup_show();
  if (listed != Outcome::success) {
    spdlog::error("Cannot access volume group list");
    std::cout << "### lvm_volgroup_create:  Cannot access volume group list ###" << std::endl;
    return {Outcome::error, false};
  }
  if (std::find(groups.begin(), groups.end(), vg) != groups.end()) {
    spdlog::info("Volume group {} already exists. Extending capacity", vg);
    std::cout << "### lvm_volgroup_create:  volgroup " << vg << " exists ###" << std::endl;
    return {Outcome::success, false};
  }
  bool created = false;
  for (const auto &pv : pvs) {
    if (!lvm_is_pvsuitable_for_kalvor(lvm_getpv_info(pv))) {
      spdlog::warn("Physical volume {} is removed from being considered for Volume group {}", pv, vg);
      continue;
    }
    std::cout << "### Creating Kalvor storage volume " << pv << " ###" << std::endl;
    ExecResult r = exec_output({"vgcreate", vg, pv});
    if (!r.ok()) {
      spdlog::error("Could not create volume group {} .ERROR: {}", vg, printable(r.err));
      std::cout << "### lvm_volgroup_create:  Could not create volume group " << vg << " ###" << std::endl;
      return {Outcome::error, false};
    }
    created = true;
    // One volume is enough to create the group, and a second vgcreate with the same name would
    // fail.
    break;
  }
  std::cout << "### lvm_volgroup_create:  return success created=" << (created ? 1 : 0) << " ###" << std::endl;
  return {Outcome::success, created};
}

// Adds suitable volumes one at a time. The flag reports whether at least one was added, and it can
// be true next to an outcome of invalid when the group can no longer be read after an earlier
// addition.
std::pair<Outcome, bool> lvm_extend_volgroup(const std::string &vg, const std::vector<std::string> &pvs) {
  if (vg.empty()) {
    spdlog::error("Cannot extend unspecified volume group");
    return {Outcome::invalid, false};
  }
  if (pvs.empty()) {
    spdlog::error("Cannot extend {} with not physical volumes", vg);
    return {Outcome::invalid, false};
  }
  bool extended = false;
  const double limit = static_cast<double>(get_max_filesystem_size());
  for (const auto &pv : pvs) {
    auto record = lvm_getpv_info(pv);
    // An empty record has to be refused here, because record->size is read below without another
    // check.
    if (!lvm_is_pvsuitable_for_kalvor(record)) continue;
    // Read again in each round because every vgextend raises the size. With a 500 GB group and two
    // volumes of 200 GB, the first check uses 500 and 200, the second about 700 and 200.
    auto group = lvm_get_vginfo(vg);
    if (!group) return {Outcome::invalid, extended};
    double vg_gb = parse_decimal(group->size).value_or(0);
    double pv_gb = parse_decimal(record->size).value_or(0);
    if (extension_exceeds_limit(vg_gb, pv_gb, limit)) {
      spdlog::error("Cannot exceed the maximum volume group size for VG {}. Current Size {:f} GB", vg, vg_gb);
      // Reaching the limit counts as success and ends the loop, so later volumes are not tried,
      // even smaller ones.
      return {Outcome::success, extended};
    }
    ExecResult r = exec_output({"vgextend", vg, pv});
    if (!r.ok()) {
      spdlog::error("Could not add physical volume {} to volume group {} .ERROR: {}", pv, vg, printable(r.err));
      continue;
    }
    extended = true;
  }
  return {Outcome::success, extended};
}

// Drops the members that LVM can no longer find. With --force, logical volumes that had space on
// them are removed too, so their data is lost.
Outcome lvm_volgroup_repair(const std::string &vg) {
  ExecResult r = exec_output({"vgreduce", "--force", "--removemissing", vg});
  if (!r.ok()) {
    spdlog::error("Could not repair volume group {} .ERROR: {}", vg, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

// The -f flag removes the logical volumes inside the group as well, without asking.
Outcome lvm_vgdestroy(const std::string &vg) {
  ExecResult r = exec_output({"vgremove", "-f", vg});
  if (!r.ok()) {
    spdlog::error("Could not destroy volume group {} ERROR: {}", vg, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

std::pair<Outcome, std::vector<std::string>> lvm_lv_list() {
  ExecResult r = exec_output({"lvs"});
  if (!r.ok()) {
    spdlog::error("Could not create list logical volumes. ERROR: {}", printable(r.err));
    return {Outcome::error, {}};
  }
  return {Outcome::success, parse_first_fields(r.out, "LSize")};
}

// Can be called repeatedly: an existing volume is extended instead. If the list cannot be read,
// lvcreate is tried anyway and fails when the name is taken.
Outcome lvm_lv_create() {
  auto [listed, lvs] = lvm_lv_list();
  if (listed == Outcome::success && std::find(lvs.begin(), lvs.end(), KALVOR_LVNAME) != lvs.end()) {
    std::cout << "### Extending Kalvor volume ###" << std::endl;
    return lvm_lv_extend();
  }
  std::cout << "### Creating Kalvor volume ###" << std::endl;
  ExecResult r = exec_output({"lvcreate", "-n", KALVOR_LVNAME, "-l95%FREE", KALVOR_VGNAME});
  if (!r.ok()) {
    spdlog::error("Could not create logical volume {} in volgroup {} ERROR: {}", KALVOR_LVNAME, KALVOR_VGNAME,
                  printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

// The percentage has no plus sign, so it is a target and not an increment: when the group grows
// from 100 to 200 GB, the volume goes from 95 to 190 GB. The file system inside keeps its size
// until it is grown separately.
Outcome lvm_lv_extend(const std::string &lv) {
  ExecResult r = exec_output({"lvextend", "-l95%VG", std::string("/dev/") + KALVOR_VGNAME + "/" + lv});
  if (!r.ok()) {
    spdlog::error("Could not extend logical volume {} in ERROR: {}", lv, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

long get_max_filesystem_size(const std::string &lv_device) {
  auto [outcome, kind] = get_filesystem_type(lv_device);
  // A failed lookup, as before the logical volume exists, still yields a limit, computed for an
  // unknown file system.
  if (outcome != Outcome::success) kind = FsKind::unknown;
  return max_filesystem_size(g_limits.max_storage_limit, g_limits.test_max_xfs_volume_size, kind);
}

}  // namespace storage
