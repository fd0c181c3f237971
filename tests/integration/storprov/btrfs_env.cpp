// Lays out a fresh btrfs data volume (subvolumes, folders, links, first snapshots) the way the
// appliance prepares one; the guest scenarios check the result with btrfs' own tools.
#include "filesystem.hpp"
#include "lvm.hpp"
#include "provision.hpp"
#include "tool_log.hpp"

int main() {
  common_utils::setup_tool_logging("/var/log/kalvor_storage.log", storage::kStorageLogPattern);
  storage::BTRFSFileSystem fs(storage::KALVOR_LV_DEVICE);
  return storage::init_btrfs_env(fs) ? 0 : 1;
}
