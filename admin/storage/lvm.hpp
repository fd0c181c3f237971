// The LVM operations of the data volume: physical volumes, the group kalvorvg and the volume
// kalvorlv, which is always sized to 95 % of the group.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage_text.hpp"

namespace storage {

inline constexpr const char *KALVOR_VGNAME = "kalvorvg";
inline constexpr const char *KALVOR_LVNAME = "kalvorlv";
inline constexpr const char *KALVOR_LV_DEVICE = "/dev/kalvorvg/kalvorlv";
inline constexpr const char *KALVOR_LV_MAPPER = "/dev/mapper/kalvorvg-kalvorlv";
inline constexpr const char *KALVOR_MOUNTPOINT = "/kalvor";
inline constexpr const char *TMP_MOUNTPOINT = "/mnt/tmp_mount";

// The boot partition: never a member of the data group. Set once at start.
extern std::vector<std::string> KALVOR_RESERVED_PVS;

Outcome lvm_create_physical_volume(const std::string &device, bool zero);
Outcome lvm_remove_physical_volume(const std::string &pv, bool force);
Outcome scan_physical_volumes();
std::pair<Outcome, std::vector<std::string>> list_physical_volumes();
std::optional<PvRecord> lvm_getpv_info(const std::string &pv);
bool lvm_is_pvsuitable_for_kalvor(const std::optional<PvRecord> &record);

std::pair<Outcome, std::vector<std::string>> lvm_volgroup_show();
std::optional<VgRecord> lvm_get_vginfo(const std::string &vg);
// Outcome and whether the group was created / extended.
std::pair<Outcome, bool> lvm_volgroup_create(const std::vector<std::string> &pvs, const std::string &vg = KALVOR_VGNAME);
std::pair<Outcome, bool> lvm_extend_volgroup(const std::string &vg, const std::vector<std::string> &pvs);
Outcome lvm_volgroup_repair(const std::string &vg = KALVOR_VGNAME);
Outcome lvm_vgdestroy(const std::string &vg);

std::pair<Outcome, std::vector<std::string>> lvm_lv_list();
Outcome lvm_lv_create();
Outcome lvm_lv_extend(const std::string &lv = KALVOR_LVNAME);

// The configured limits (GB) the group size limit is computed from.
struct StorageLimits {
  long max_storage_limit = 0;
  long test_max_xfs_volume_size = 0;
};
void set_storage_limits(const StorageLimits &limits);
long get_max_filesystem_size(const std::string &lv_device = KALVOR_LV_DEVICE);

}  // namespace storage
