// The provisioning steps of storprov: its configuration, the drive-discovery pass that makes
// physical volumes of every usable drive, the group update, the removal of a drive from the
// group and the storage table.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "controllers.hpp"
#include "storage_text.hpp"

namespace storage {

inline constexpr const char *kStorageConfig = "/etc/kalvor/kalvor.conf";
inline constexpr const char *kStorageLog = "/var/log/kalvor_storage.log";
inline constexpr const char *kStorageLogPattern = "%Y-%m-%d %H:%M:%S,%e %* %v";
inline constexpr const char *kWelcomeText = "/opt/vmware/etc/isv/welcometext";

// The [Storage] settings in gigabytes; a key absent from the file is absent here.
struct StorageConfig {
  std::optional<long> max_storage_limit, test_max_xfs_volume_size, test_max_ext3_volume_size;
};
StorageConfig read_configuration(const std::string &path = kStorageConfig);

Outcome auto_discover_drives(const DiskController &controller);
bool expand_volume_group();  // changed?
Outcome cleanup_disk_from_vg(const std::string &drive, const DiskController &controller);
void show_storage(const DiskController &controller, std::ostream &out, const std::string &welcome = kWelcomeText);

// Does `pv` lie on `drive` (the drive itself, or its partition N / pN)?
bool pv_on_drive(const std::string &pv, const std::string &drive);

}  // namespace storage
