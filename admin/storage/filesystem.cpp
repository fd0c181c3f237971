/*
 * Creates, mounts, grows and lays out the file system on the appliance's volume by running the
 * system's tools. FileSystem holds the common sequence of checks and commands, while the XFS and
 * btrfs classes supply the command lines and fstab options. Whether the volume is mounted is not
 * remembered but read from the mount table on each call, and that answer decides which steps are
 * allowed: growing needs a mount, creating forbids one. The free functions at the end pick a class
 * from what is on the device and chain the steps for growing and for the first btrfs setup.
 */
#include "filesystem.hpp"

#include <cerrno>
#include <cstring>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exec.hpp"
#include "file_ops.hpp"
#include "lvm.hpp"
#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

std::pair<Outcome, FsKind> get_filesystem_type(const std::string &path) {
  // -s makes file read the content of a block device, and -L follows symbolic links, as device
  // mapper names usually are; without them the answer would describe the node or the link.
  ExecResult r = exec_output({"/usr/bin/file", "-sL", path});
  if (!r.ok()) {
    spdlog::error("Could not get filesystem info of device {}", path);
    return {Outcome::error, FsKind::unknown};
  }
  return {Outcome::success, classify_file_output(r.out)};
}

std::pair<Outcome, std::vector<MountEntry>> get_mounted_filesystems() {
  ExecResult r = exec_output({"/bin/mount"}, "", false);
  if (!r.ok()) {
    spdlog::error("Could not ascertain mounted filesystems. Error {}", printable(r.err));
    return {Outcome::error, {}};
  }
  return {Outcome::success, parse_mount_table(r.out)};
}

std::string FileSystem::get_df_output(const std::string &mount_point) const {
  // -T adds the type column and -P keeps each file system on one line however long its device name
  // is. The status is not looked at: a df that could not start gives empty text to the parsers.
  return exec_output({"/bin/df", "-T", "-P", mount_point}).out;
}

std::optional<std::string> FileSystem::get_type(const std::string &mount_point) const {
  return parse_df_type(get_df_output(mount_point));
}

std::optional<DfUsage> FileSystem::get_usage(const std::string &mount_point) const {
  return parse_df_usage(get_df_output(mount_point));
}

std::optional<std::string> FileSystem::get_mount_point() const {
  // An unreadable mount table answers "not mounted": callers then refuse to grow in place and
  // mount only where nothing is mounted.
  auto [outcome, entries] = get_mounted_filesystems();
  if (outcome != Outcome::success) return std::nullopt;
  // The match is on KALVOR_LV_MAPPER, not on phy_name_, so every FileSystem object reports on the
  // same volume. With several mounts the first in the table is returned.
  for (const auto &e : entries)
    if (e.device == KALVOR_LV_MAPPER) return e.mount_point;
  return std::nullopt;
}

Outcome FileSystem::unmount_fs() const {
  auto mp = get_mount_point();
  if (!mp) return Outcome::success;
  ExecResult r = exec_output({"/bin/umount", *mp});
  if (!r.ok()) {
    spdlog::error("Could not unmount filesystem mounted in {}. Please kill all processes running on this filesystem. "
                  "Error {}", *mp, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

Outcome FileSystem::mount_fs(const std::string &mount_point) const {
  ExecResult r = exec_output({"/bin/mount", phy_name_, mount_point});
  if (!r.ok()) {
    spdlog::error("Cannot mount the filesystem {} on {}. Error {}", phy_name_, mount_point, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

Outcome FileSystem::extend_fs() const {
  auto mp = get_mount_point();
  // Both grow commands address a mounted file system by its mount point, so there is nothing to
  // pass them without one.
  if (!mp) {
    spdlog::error("Cannot extend filesystem because device {} is not mounted", phy_name_);
    return Outcome::error;
  }
  ExecResult r = exec_output(_get_extend_fs_cmd(*mp));
  if (!r.ok()) {
    spdlog::error("Cannot expand the filesystem in {}. Error {}", *mp, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

Outcome FileSystem::create_fs() const {
  if (get_mount_point()) {
    spdlog::error("Cannot create the filesystem on mounted device {}.", phy_name_);
    return Outcome::error;
  }
  ExecResult r = exec_output(_get_create_fs_cmd());
  if (!r.ok()) {
    spdlog::error("Cannot create the filesystem in {}. Error {}", phy_name_, printable(r.err));
    return Outcome::error;
  }
  return Outcome::success;
}

std::vector<std::string> XFSFileSystem::_get_extend_fs_cmd(const std::string &mount_point) const {
  return {"xfs_growfs", mount_point};
}
std::vector<std::string> XFSFileSystem::_get_create_fs_cmd() const { return {"mkfs.xfs", phy_name()}; }
Outcome XFSFileSystem::create_fstab_entry() const {
  // The member of the same name hides the free function, so the namespace has to be spelled out
  // here.
  return storage::create_fstab_entry(KALVOR_LV_DEVICE, KALVOR_MOUNTPOINT, "xfs", "defaults,noatime");
}

std::vector<std::string> BTRFSFileSystem::_get_extend_fs_cmd(const std::string &mount_point) const {
  return {"btrfs", "filesystem", "resize", "max", mount_point};
}
std::vector<std::string> BTRFSFileSystem::_get_create_fs_cmd() const { return {"mkfs.btrfs", phy_name()}; }
Outcome BTRFSFileSystem::create_fstab_entry() const {
  // nodatacow makes btrfs overwrite file data in place, and it also turns off data checksums and
  // compression for newly created files.
  return storage::create_fstab_entry(KALVOR_LV_DEVICE, KALVOR_MOUNTPOINT, "btrfs", "defaults,nodatacow");
}

// Failures here and in create_subvolume_snapshot are thrown rather than returned, which lets
// init_btrfs_env abandon its sequence at the first one.
void BTRFSFileSystem::create_subvolume(const std::string &name) const {
  auto mp = get_mount_point();
  if (!mp) throw FilesystemError("btrfs file system is not mounted, cannot create subvolume");
  ExecResult r = exec_output({"btrfs", "subvolume", "create", *mp + "/" + name});
  if (!r.ok()) throw FilesystemError("btrfs subvolume create failed: " + printable(r.err));
}

void BTRFSFileSystem::create_subvolume_snapshot(const std::string &source, const std::string &target,
                                                bool read_only) const {
  // The mount point serves only as a check; unlike the name in create_subvolume, source and target
  // are full paths and are passed on unchanged.
  if (!get_mount_point()) throw FilesystemError("btrfs file system is not mounted, cannot create subvolume snapshot");
  std::vector<std::string> argv{"btrfs", "subvolume", "snapshot"};
  if (read_only) argv.push_back("-r");
  argv.push_back(source);
  argv.push_back(target);
  ExecResult r = exec_output(argv);
  if (!r.ok()) throw FilesystemError("btrfs subvolume snapshot failed: " + printable(r.err));
}

std::unique_ptr<FileSystem> make_filesystem(FsKind kind, const std::string &path) {
  switch (kind) {
    case FsKind::xfs: return std::make_unique<XFSFileSystem>(path);
    case FsKind::btrfs: return std::make_unique<BTRFSFileSystem>(path);
    case FsKind::unknown: break;
  }
  return nullptr;
}

// nullptr stands both for a failed probe and for content that is neither XFS nor btrfs.
std::unique_ptr<FileSystem> get_filesystem_obj(const std::string &path) {
  auto [outcome, kind] = get_filesystem_type(path);
  if (outcome != Outcome::success) return nullptr;
  return make_filesystem(kind, path);
}

Outcome create_fstab_entry(const std::string &device, const std::string &mount_point, const std::string &type,
                           const std::string &options, const std::string &fstab_path) {
  try {
    std::string old = common_utils::path_exists(fstab_path) ? common_utils::read_text_file(fstab_path) : "";
    // A missing file starts as empty text. If an existing one cannot be read, the exception comes
    // before the replacement, so its other entries are not lost.
    common_utils::replace_file_atomically(fstab_with_entry(old, device, mount_point, type, options), fstab_path);
    return Outcome::success;
  } catch (const std::exception &e) {
    spdlog::error("Cannot write the fstab entry of {} in {}: {}", device, fstab_path, e.what());
    return Outcome::error;
  }
}

// Grows the volume where it is mounted, or on TMP_MOUNTPOINT when it is not. Success leaves it
// unmounted in both cases, so a caller that needs the volume has to mount it again. A
// TMP_MOUNTPOINT directory that already exists is reused.
Outcome extend_fs(const FileSystem &fs) {
  if (!fs.get_mount_point()) {
    if (::mkdir(TMP_MOUNTPOINT, 0755) != 0 && errno != EEXIST) {
      spdlog::error("Failed to create mountpoint {} error {}", TMP_MOUNTPOINT, std::strerror(errno));
      return Outcome::error;
    }
    if (fs.mount_fs(TMP_MOUNTPOINT) != Outcome::success) return Outcome::error;
  }
  if (fs.extend_fs() != Outcome::success) return Outcome::error;
  if (fs.unmount_fs() != Outcome::success) return Outcome::error;
  return Outcome::success;
}

// Meant for a fresh btrfs volume: a second run fails because the data subvolume already exists.
// The steps are not undone on failure, and once the mount has succeeded the volume stays mounted
// whichever answer is returned.
bool init_btrfs_env(const FileSystem &fs) {
  if (fs.mount_fs(KALVOR_MOUNTPOINT) != Outcome::success) return false;
  const std::string root = KALVOR_MOUNTPOINT;
  try {
    fs.create_subvolume("data");
    fs.create_subvolume("config");
    const std::pair<const char *, std::vector<const char *>> layout[] = {
        {"data", {"Shared", "Private", ".sync_work"}},
        {"config", {".conf", ".log", ".events", ".work", ".audit"}}};
    for (const auto &[subvolume, dirs] : layout) {
      for (const char *d : dirs) {
        // For "data" and "Shared" the directory is data/Shared under the mount point, and the link
        // Shared beside data leads to it. The link stores the full path, so it resolves only while
        // the volume is mounted at KALVOR_MOUNTPOINT.
        std::string target = root + "/" + subvolume + "/" + d, link = root + "/" + d;
        if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
          throw FilesystemError("cannot create " + target + ": " + std::strerror(errno));
        if (::symlink(target.c_str(), link.c_str()) != 0)
          throw FilesystemError("cannot link " + link + ": " + std::strerror(errno));
      }
    }
    const std::string snapshots = root + "/data/.kalvor_snapshots";
    if (::mkdir(snapshots.c_str(), 0755) != 0 && errno != EEXIST)
      throw FilesystemError("cannot create " + snapshots + ": " + std::strerror(errno));
    // Taken after the directories exist, so the read-only ZRT_init holds the empty data layout.
    // config is a subvolume of its own and is not part of it.
    fs.create_subvolume_snapshot(root + "/data", snapshots + "/ZRT_init", true);
    // A writable snapshot of the read-only one: changes made in it leave ZRT_init as it was.
    fs.create_subvolume_snapshot(snapshots + "/ZRT_init", snapshots + "/ZRT_init.axs", false);
    // Linked last, so neither snapshot contains the active-xattr link.
    const std::string active = root + "/data/active-xattr";
    if (::symlink((snapshots + "/ZRT_init.axs").c_str(), active.c_str()) != 0)
      throw FilesystemError("cannot link " + active + ": " + std::strerror(errno));
    return true;
  } catch (const std::exception &e) {
    spdlog::error("Failed to initialize btrfs env for Orvane, error {}", e.what());
    return false;
  }
}

}  // namespace storage
