// The data volume's file system: XFS, or btrfs when the volume already carries it. Creation,
// growth, mounting and the /etc/fstab entry; a mounted volume is never formatted.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage_text.hpp"

namespace storage {

class FilesystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::pair<Outcome, FsKind> get_filesystem_type(const std::string &path);
std::pair<Outcome, std::vector<MountEntry>> get_mounted_filesystems();

class FileSystem {
 public:
  explicit FileSystem(std::string phy_name, std::optional<std::string> mount_point = std::nullopt)
      : phy_name_(std::move(phy_name)), mount_point_(std::move(mount_point)) {}
  virtual ~FileSystem() = default;

  virtual FsKind kind() const = 0;
  virtual std::vector<std::string> _get_extend_fs_cmd(const std::string &mount_point) const = 0;
  virtual std::vector<std::string> _get_create_fs_cmd() const = 0;
  std::optional<DfUsage> get_usage(const std::string &mount_point) const;
  std::string get_df_output(const std::string &mount_point) const;
  std::optional<std::string> get_type(const std::string &mount_point) const;
  std::optional<std::string> get_mount_point() const;  // where the data volume is mounted
  Outcome unmount_fs() const;
  Outcome mount_fs(const std::string &mount_point) const;
  Outcome extend_fs() const;
  Outcome create_fs() const;
  virtual void create_subvolume(const std::string &) const {}
  virtual void create_subvolume_snapshot(const std::string &, const std::string &, bool) const {}
  virtual Outcome create_fstab_entry() const = 0;

  const std::string &phy_name() const { return phy_name_; }

 private:
  std::string phy_name_;
  std::optional<std::string> mount_point_;
};

class XFSFileSystem : public FileSystem {
 public:
  using FileSystem::FileSystem;
  FsKind kind() const override { return FsKind::xfs; }
  std::vector<std::string> _get_extend_fs_cmd(const std::string &mount_point) const override;
  std::vector<std::string> _get_create_fs_cmd() const override;
  Outcome create_fstab_entry() const override;
};

class BTRFSFileSystem : public FileSystem {
 public:
  using FileSystem::FileSystem;
  FsKind kind() const override { return FsKind::btrfs; }
  std::vector<std::string> _get_extend_fs_cmd(const std::string &mount_point) const override;
  std::vector<std::string> _get_create_fs_cmd() const override;
  // Both throw FilesystemError when the volume is not mounted or the command fails.
  void create_subvolume(const std::string &name) const override;
  void create_subvolume_snapshot(const std::string &source, const std::string &target, bool read_only) const override;
  Outcome create_fstab_entry() const override;
};

std::unique_ptr<FileSystem> get_filesystem_obj(const std::string &path);
std::unique_ptr<FileSystem> make_filesystem(FsKind kind, const std::string &path);

// Replaces the entry of `device` on `mount_point` in /etc/fstab (or `fstab_path`) atomically.
Outcome create_fstab_entry(const std::string &device, const std::string &mount_point, const std::string &type,
                           const std::string &options, const std::string &fstab_path = "/etc/fstab");

// Grows the volume's file system, mounting it on /mnt/tmp_mount when it is not mounted; the
// volume is left unmounted.
Outcome extend_fs(const FileSystem &fs);

// Subvolumes, folders, links and the first snapshots of a fresh btrfs data volume.
bool init_btrfs_env(const FileSystem &fs);

}  // namespace storage
