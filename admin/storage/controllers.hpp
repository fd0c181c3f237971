// Disk controllers: which drives the platform offers, how hot-added ones are made visible, and
// how a drive is inspected, partitioned and cleaned with parted. Every controller knows the boot
// drive and never hands it out for use.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage_text.hpp"

namespace storage {

class ControllerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The partition mounted on /boot and its drive, from `mount`; none (logged) when there is none.
std::optional<BootDevice> get_boot_device_and_partition();

class DiskController {
 public:
  // Throws ControllerError("Boot device detection failed") without a boot device.
  explicit DiskController(const std::optional<BootDevice> &boot);
  virtual ~DiskController() = default;

  // The drive's size text and its partitions; a drive without a partition table gets a GPT label.
  PartitionTable disk_partition_show(const std::string &drive) const;
  std::optional<long> get_disk_size(const std::string &drive) const;  // 1024-byte blocks (sfdisk -s)
  Outcome disk_partition_create(const std::string &drive) const;
  Outcome clean_disk_partitions(const std::string &drive) const;
  virtual std::string get_partition_name(const std::string &drive, int number) const;
  virtual void hotadd_vmdks() const = 0;
  virtual std::vector<std::string> discover_drives() const = 0;

  const std::vector<std::string> &reserved_disk_list() const { return reserved_; }

 protected:
  static std::vector<std::string> sorted_glob(const std::string &pattern);

 private:
  std::vector<std::string> reserved_;
};

class SCSIDiskController : public DiskController {
 public:
  using DiskController::DiskController;
  void hotadd_vmdks() const override;
  std::vector<std::string> discover_drives() const override;
};

class ATADiskcontroller : public DiskController {
 public:
  using DiskController::DiskController;
  void hotadd_vmdks() const override;
  std::vector<std::string> discover_drives() const override;
};

class AMIXenHVMDiskController : public DiskController {
 public:
  using DiskController::DiskController;
  void hotadd_vmdks() const override;
  std::vector<std::string> discover_drives() const override;
};

class AMIKVMDiskController : public DiskController {
 public:
  using DiskController::DiskController;
  void hotadd_vmdks() const override;
  std::vector<std::string> discover_drives() const override;
};

class AWSNVMeDiskController : public DiskController {
 public:
  using DiskController::DiskController;
  std::string get_partition_name(const std::string &drive, int number) const override;
  void hotadd_vmdks() const override;
  std::vector<std::string> discover_drives() const override;
};

class DiskControllerFactory {
 public:
  // The platform's controller, or none (logged) when the platform is not recognised or the
  // boot drive cannot be found.
  static std::unique_ptr<DiskController> get_disk_controller();
  static bool is_gce_platform();
  static std::unique_ptr<DiskController> make(ControllerKind kind, const std::optional<BootDevice> &boot);
};

}  // namespace storage
