// What storprov reads from the storage tools and decides on it, on outputs recorded in the test
// guest and on answers of other platforms.
#include <gtest/gtest.h>

#include <deque>

#include "controllers.hpp"
#include "storage_text.hpp"
#include "test_env.hpp"

using namespace storage;

namespace {

// Returns a recording by file name; mount.txt serves two tests, the search for the boot device and
// the mount table.
std::string fixture(const std::string &name) {
  return kvtest::read_file(kvtest::source_dir() + "/tests/fixtures/storage/" + name);
}

TEST(BootDevice, FromMountOutput) {
  // A null mount selects the recorded mount.txt, and a null partition means that no boot device
  // may be found. The expected device is the whole disk: for sd and xvd names only the trailing
  // digits go, while for /dev/nvme0n1p2 the p goes too and the 1 of nvme0n1 stays.
  struct Case {
    const char *name, *mount, *partition, *device;
  } cases[] = {
      {"recorded guest", nullptr, "/dev/vda1", "/dev/vda"},
      {"nvme", "/dev/nvme0n1p2 on /boot type ext4 (rw)\n", "/dev/nvme0n1p2", "/dev/nvme0n1"},
      {"xen", "/dev/xvda1 on /boot type ext4 (rw)\n", "/dev/xvda1", "/dev/xvda"},
      {"efi mounted too: first wins",
       "/dev/sda2 on / type ext4 (rw)\n/dev/sda1 on /boot type ext4 (rw)\n/dev/sdb1 on /boot/efi type vfat (rw)\n",
       "/dev/sda1", "/dev/sda"},
      {"no /boot", "/dev/sda1 on / type ext4 (rw)\nproc on /proc type proc (rw)\n", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = parse_boot_device(c.mount ? c.mount : fixture("mount.txt"));
    if (!c.partition) {
      EXPECT_FALSE(boot);
      continue;
    }
    // ASSERT leaves the test on failure, because reading through an empty optional below would be
    // undefined behaviour.
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->partition, c.partition);
    EXPECT_EQ(boot->device, c.device);
  }
}

TEST(BootDevice, NoBootMeansNoController) {
  EXPECT_THROW(AMIKVMDiskController(std::nullopt), ControllerError);
  AWSNVMeDiskController nvme(BootDevice{"/dev/nvme0n1p1", "/dev/nvme0n1"});
  SCSIDiskController scsi(BootDevice{"/dev/sda1", "/dev/sda"});
  // An NVMe disk name ends in a digit, so the partition number needs a p in between: /dev/nvme1n1
  // and 1 give /dev/nvme1n1p1, whereas /dev/sdc and 1 give /dev/sdc1.
  EXPECT_EQ(nvme.get_partition_name("/dev/nvme1n1", 1), "/dev/nvme1n1p1");
  EXPECT_EQ(scsi.get_partition_name("/dev/sdc", 1), "/dev/sdc1");
  EXPECT_EQ(nvme.reserved_disk_list(), std::vector<std::string>{"/dev/nvme0n1"});
}

// Answers of another platform, and which probes were asked.
struct Answers : PlatformProbes {
  std::optional<ProbeAnswer> dmi, virt, lsblk;
  std::vector<std::string> asked;
  ProbeAnswer bios_vendor() override { return take("dmidecode", dmi); }
  ProbeAnswer virt_what() override { return take("virt-what", virt); }
  ProbeAnswer scsi_devices() override { return take("lsblk", lsblk); }
  // Notes the probe's name before it answers, so a probe that fails is listed in asked too, in the
  // order of the calls.
  ProbeAnswer take(const char *name, const std::optional<ProbeAnswer> &a) {
    asked.push_back(name);
    return a.value_or(ProbeAnswer{false, "", "not available"});
  }
};

// Each row pins both the controller chosen and the exact probes spent on it. A Google BIOS vendor
// settles the matter alone; otherwise virt-what is asked, and lsblk is needed only when its answer
// is plain kvm. With AWS next to KVM the choice is made without lsblk, and a failed dmidecode does
// not stop the search.
TEST(Platform, DecisionTable) {
  const ProbeAnswer failed{false, "", "error"};
  // Rows are appended to this heading. Among the kvm cases only an sdb whose TYPE is disk leads to
  // scsi: sda alone, or an sdb of type tape, gives kvm_virtio.
  const std::string lsblk_header = "NAME HCTL       TYPE VENDOR   MODEL         REV TRAN\n";
  struct Case {
    const char *name;
    // std::nullopt marks a probe the row does not expect to be asked, while failed marks one that
    // is asked and gives no answer. Both come back as failures; the difference shows in asked.
    std::optional<ProbeAnswer> dmi, virt, lsblk;
    ControllerKind expected;
    std::vector<std::string> asked;
  } cases[] = {
      {"Google BIOS wins over kvm", ProbeAnswer{true, "Google\n", ""}, ProbeAnswer{true, "kvm\n", ""}, std::nullopt,
       ControllerKind::scsi, {"dmidecode"}},
      {"virt-what fails", failed, failed, std::nullopt, ControllerKind::none, {"dmidecode", "virt-what"}},
      {"virt-what silent", ProbeAnswer{true, "SeaBIOS\n", ""}, ProbeAnswer{true, "\n", ""}, std::nullopt,
       ControllerKind::none, {"dmidecode", "virt-what"}},
      {"xen", failed, ProbeAnswer{true, "xen\nxen-hvm\n", ""}, std::nullopt, ControllerKind::xen_hvm,
       {"dmidecode", "virt-what"}},
      {"aws nitro", ProbeAnswer{true, "Amazon EC2\n", ""}, ProbeAnswer{true, "KVM\nAWS\n", ""}, std::nullopt,
       ControllerKind::aws_nvme, {"dmidecode", "virt-what"}},
      {"kvm, only sda", failed, ProbeAnswer{true, "kvm\n", ""},
       ProbeAnswer{true, lsblk_header + "sda  0:0:0:0    disk QEMU     QEMU HARDDISK 2.5+ sata\n", ""},
       ControllerKind::kvm_virtio, {"dmidecode", "virt-what", "lsblk"}},
      {"kvm, sdb is a disk", failed, ProbeAnswer{true, "kvm\n", ""},
       ProbeAnswer{true, lsblk_header + "sda  0:0:0:0 disk QEMU HD 2.5+ sata\nsdb  1:0:0:0 disk QEMU HD 2.5+ sata\n", ""},
       ControllerKind::scsi, {"dmidecode", "virt-what", "lsblk"}},
      {"kvm, sr0 and a non-disk sdb", failed, ProbeAnswer{true, "kvm\n", ""},
       ProbeAnswer{true, lsblk_header + "sr0 2:0:0:0 rom QEMU DVD 2.5+ ata\nsdb 1:0:0:0 tape X Y 1 sas\n", ""},
       ControllerKind::kvm_virtio, {"dmidecode", "virt-what", "lsblk"}},
      {"kvm, lsblk of the recorded guest", failed, ProbeAnswer{true, "kvm\n", ""},
       ProbeAnswer{true, fixture("lsblk_virtio.txt"), ""}, ControllerKind::kvm_virtio,
       {"dmidecode", "virt-what", "lsblk"}},
      {"kvm, lsblk fails", failed, ProbeAnswer{true, "kvm\n", ""}, failed, ControllerKind::kvm_virtio,
       {"dmidecode", "virt-what", "lsblk"}},
      {"vmware", failed, ProbeAnswer{true, "vmware\n", ""}, std::nullopt, ControllerKind::scsi,
       {"dmidecode", "virt-what"}},
      {"hyperv", failed, ProbeAnswer{true, "hyperv\n", ""}, std::nullopt, ControllerKind::scsi,
       {"dmidecode", "virt-what"}},
      {"virtualbox", failed, ProbeAnswer{true, "VirtualBox\n", ""}, std::nullopt, ControllerKind::scsi,
       {"dmidecode", "virt-what"}},
      {"the test guest's own answer", ProbeAnswer{true, "qboot\n", ""}, ProbeAnswer{true, "qemu\ndocker\n", ""},
       std::nullopt, ControllerKind::none, {"dmidecode", "virt-what"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    a.dmi = c.dmi;
    a.virt = c.virt;
    a.lsblk = c.lsblk;
    // Comparing names lets a failure print readable text, and the std::string on one side makes it
    // compare contents, not pointers.
    EXPECT_EQ(controller_kind_name(decide_controller(a)), std::string(controller_kind_name(c.expected)));
    // Vector equality covers number and order, so one probe too many fails the case even when the
    // kind is right.
    EXPECT_EQ(a.asked, c.asked);
  }
}

TEST(Parted, RecordedListings) {
  auto unlabelled = fixture("parted_unlabelled.txt");
  EXPECT_TRUE(parted_says_no_label(unlabelled));
  EXPECT_FALSE(parted_says_no_label(fixture("parted_empty_gpt.txt")));

  auto empty = parse_parted_print(fixture("parted_empty_gpt.txt"), "/dev/vdb");
  // The "-" takes the place of a missing size: the check then fails with a message instead of
  // reading an empty optional.
  EXPECT_EQ(empty.disk_size.value_or("-"), "1074MB");
  EXPECT_TRUE(empty.partitions.empty());

  auto lvm = parse_parted_print(fixture("parted_lvm_partition.txt"), "/dev/vdb");
  ASSERT_EQ(lvm.partitions.size(), 1u);
  const auto &p = lvm.partitions[0];
  EXPECT_EQ(p.partition_num, "1");
  EXPECT_EQ(p.start_cylinder, "1049kB");
  EXPECT_EQ(p.end_cylinder, "1073MB");
  EXPECT_EQ(p.size, "1072MB");
  EXPECT_EQ(p.type, "primary");
  EXPECT_EQ(p.flags, "lvm");
  EXPECT_EQ(p.disk_size, "1074MB");

  auto msdos = parse_parted_print(fixture("parted_msdos_two.txt"), "/dev/vdc");
  ASSERT_EQ(msdos.partitions.size(), 2u);
  EXPECT_EQ(msdos.disk_size.value_or("-"), "2147MB");
  EXPECT_EQ(msdos.partitions[1].size, "859MB");
  EXPECT_EQ(msdos.partitions[0].flags, "Invalid");  // no sixth field
}

TEST(Parted, RowsOtherThanPlainLvm) {
  // Only the first row fills all the columns; the second stops after the size, and the third has a
  // name but no flags.
  const std::string out =
      "Model: ATA QEMU HARDDISK (scsi)\nDisk /dev/sda: 21.5GB\nPartition Table: gpt\n\n"
      "Number  Start   End     Size    File system  Name     Flags\n"
      " 1      1049kB  538MB   537MB   ext4         primary  boot\n"
      " 2      538MB   10.0GB  9462MB\n"
      " 3      10.0GB  21.5GB  11.5GB  xfs          data\n";
  auto t = parse_parted_print(out, "/dev/sda");
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[0].flags, "Invalid");  // a boot flag is no lvm flag
  EXPECT_EQ(t.partitions[1].size, "9462MB");     // unnamed GPT partition is still a partition
  EXPECT_EQ(t.partitions[2].size, "11.5GB");     // and so is one with another name
  EXPECT_EQ(t.partitions[2].flags, "Invalid");
  // The units are decimal: 21.5GB is 21500 MB, the partitions take 537 + 9462 + 11500 = 21499 MB,
  // and 1 MB is left. The tolerance absorbs the rounding of binary fractions.
  EXPECT_NEAR(unallocated_mb(size_text_to_mb(*t.disk_size), t.partitions), 1.0, 1e-6);
}

TEST(Sizes, ConversionsAndDriveRules) {
  struct Case {
    // Sizes turn into MB with factors of 1000, and text that is malformed or in kB gives 0, which
    // the drive rule rejects. A comma counts as the decimal point, so 2,5GB is 2500. At the upper
    // end 62 TB is still usable and 63 TB is not.
    const char *text;
    double mb;
    bool usable;
  } cases[] = {
      {"21.5GB", 21500, true},   {"1074MB", 1074, true},        {"25.0TB", 25000000, true},
      {"62.0TB", 62000000, true}, {"63.0TB", 63000000, false},  {"77.0TB", 77000000, false},
      {"512kB", 0, false},        {"2,5GB", 2500, true},          {"GB", 0, false},
      {"1.2.3GB", 0, false},      {"", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(size_text_to_mb(c.text), c.mb);
    EXPECT_EQ(drive_size_usable(size_text_to_mb(c.text)), c.usable);
  }
  auto part = [](const char *size) { PartitionRecord r; r.size = size; return r; };
  EXPECT_GT(unallocated_mb(size_text_to_mb("1000GB"), {part("700GB")}), kMaxUnallocatedMb);   // 300000 MB: refused
  EXPECT_LE(unallocated_mb(size_text_to_mb("1000GB"), {part("850GB")}), kMaxUnallocatedMb);   // 150000 MB: used
  EXPECT_DOUBLE_EQ(parse_decimal("19,99").value_or(0), 19.99);
  // LVM puts a < before a size it has rounded up; the sign is dropped and the number kept.
  EXPECT_DOUBLE_EQ(parse_decimal("<1.20").value_or(0), 1.20);
  // Text behind the number spoils the whole value, so a unit has to be cut off before the call.
  EXPECT_FALSE(parse_decimal("1.07 GB"));
}

TEST(Lvm, RecordedListings) {
  // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces; the one-element lists below do without.
  EXPECT_EQ(parse_pvs(fixture("pvs.txt")), (std::vector<std::string>{"/dev/vdb1", "/dev/vdc1"}));
  EXPECT_EQ(parse_first_fields(fixture("vgs.txt"), "VFree"), std::vector<std::string>{"kalvorvg"});
  EXPECT_EQ(parse_first_fields(fixture("lvs.txt"), "LSize"), std::vector<std::string>{"kalvorlv"});
  EXPECT_TRUE(parse_first_fields("", "VFree").empty());

  PvRecord fresh = parse_pvdisplay(fixture("pvdisplay_new.txt"));
  EXPECT_EQ(fresh.pvname, "/dev/vdb1");
  EXPECT_FALSE(fresh.vgname);
  EXPECT_EQ(fresh.size, "1.07");
  EXPECT_EQ(fresh.allocatable, "no");
  EXPECT_EQ(fresh.uuid, "vgg7ib-uld1-fqbk-jua3-gjf6-jbnw-lvf9fy");  // lower-cased

  PvRecord member = parse_pvdisplay(fixture("pvdisplay_member.txt"));
  EXPECT_EQ(member.vgname.value_or("-"), "kalvorvg");
  EXPECT_EQ(member.allocatable, "yes");

  VgRecord vg = parse_vgdisplay(fixture("vgdisplay.txt"));
  EXPECT_EQ(vg.vgname, "kalvorvg");
  EXPECT_EQ(vg.status, "resizable");
  EXPECT_EQ(vg.rw, "read/write");
  EXPECT_EQ(vg.size, "1.07");
  EXPECT_EQ(vg.uuid, "cfujel-czjz-6q6z-vcxd-tusf-up0m-fmlptu");
}

TEST(Lvm, SuitabilityForTheDataGroup) {
  const std::vector<std::string> reserved{"/dev/vda1"};
  PvRecord fresh = parse_pvdisplay(fixture("pvdisplay_new.txt"));
  PvRecord member = parse_pvdisplay(fixture("pvdisplay_member.txt"));
  // This copy and other_group differ from fresh in one field each, so a refusal can come only from
  // that field.
  PvRecord boot = fresh;
  boot.pvname = "/dev/vda1";
  PvRecord other_group = fresh;
  other_group.vgname = "othervg";
  EXPECT_TRUE(pv_suitable(fresh, reserved));
  // No record at all is refused as well, so a missing answer does not count as a usable volume.
  EXPECT_FALSE(pv_suitable(std::nullopt, reserved));
  EXPECT_FALSE(pv_suitable(member, reserved));       // allocatable: serves a group
  EXPECT_FALSE(pv_suitable(boot, reserved));
  EXPECT_FALSE(pv_suitable(other_group, reserved));
}

TEST(Lvm, GroupLimit) {
  EXPECT_TRUE(extension_exceeds_limit(500000, 20000, kDefaultMaxGb));    // 520000 >= 513999
  EXPECT_FALSE(extension_exceeds_limit(500000, 13000, kDefaultMaxGb));   // 513000 < 513999
  EXPECT_TRUE(extension_exceeds_limit(500000, 13999, kDefaultMaxGb));    // exactly the margin
  struct Case {
    // A zero means not set. Only xfs is capped: 1000000 becomes 512000 but 2000 stays, while btrfs
    // and unknown keep 1000000. With no configured size a test_xfs of 300 is used even for btrfs,
    // and with neither the result is 512000.
    long configured, test_xfs;
    FsKind kind;
    long limit;
  } cases[] = {
      {1000000, 0, FsKind::xfs, 512000}, {1000000, 0, FsKind::unknown, 1000000}, {1000000, 0, FsKind::btrfs, 1000000},
      {2000, 0, FsKind::xfs, 2000},      {0, 300, FsKind::btrfs, 300},            {0, 0, FsKind::unknown, 512000},
  };
  for (const auto &c : cases) EXPECT_EQ(max_filesystem_size(c.configured, c.test_xfs, c.kind), c.limit);
}

TEST(FileSystems, RecordedOutputs) {
  EXPECT_EQ(classify_file_output(fixture("file_xfs.txt")), FsKind::xfs);
  EXPECT_EQ(classify_file_output(fixture("file_btrfs.txt")), FsKind::btrfs);
  EXPECT_EQ(classify_file_output(fixture("file_blank.txt")), FsKind::unknown);
  EXPECT_EQ(classify_file_output("/dev/xfsdisk: data\n"), FsKind::unknown);  // the path does not count

  auto mounts = parse_mount_table(fixture("mount.txt"));
  std::vector<std::string> devices;
  for (const auto &m : mounts) devices.push_back(m.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"overlay", "vmctl", "rw0", "/dev/vda1", "/dev/mapper/kalvorvg-kalvorlv"}));
  EXPECT_EQ(mounts.back().mount_point, "/kalvor");
  EXPECT_EQ(mounts.back().type, "xfs");
  // A volume mounted below a path that names a pseudo file system is still seen.
  auto odd = parse_mount_table("/dev/mapper/kalvorvg-kalvorlv on /mnt/proc_none type xfs (rw)\n");
  ASSERT_EQ(odd.size(), 1u);

  auto usage = parse_df_usage(fixture("df.txt"));
  ASSERT_TRUE(usage);
  // The figures check each other: 39500 used and 886196 available add up to the capacity of
  // 925696.
  EXPECT_EQ(usage->capacity, "925696");
  EXPECT_EQ(usage->used, "39500");
  EXPECT_EQ(usage->available, "886196");
  EXPECT_EQ(parse_df_type(fixture("df.txt")).value_or("-"), "xfs");
  // Empty output gives no usage at all, not a record of zeros that would read as a full volume.
  EXPECT_FALSE(parse_df_usage(""));
}

}  // namespace
