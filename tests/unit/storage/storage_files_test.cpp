// The fstab writer, the [Storage] configuration and the command runner's storage face, on files
// and programs of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "exec.hpp"
#include "filesystem.hpp"
#include "lvm.hpp"
#include "provision.hpp"
#include "storage_text.hpp"
#include "test_env.hpp"

using namespace storage;

namespace {

// Runs each table through the pure text function, so no file is touched. An old line goes only
// when its mount point matches too: the /kalvor2 line names the same device and stays, while a
// /kalvor line goes whatever its type, options or blanks.
TEST(Fstab, EntryReplacedNotDuplicated) {
  const std::string entry = "/dev/kalvorvg/kalvorlv\t/kalvor\txfs\tdefaults,noatime\t0\t2\n";
  struct Case {
    // `after` holds only the lines that survive; the new entry is added at the comparison, which
    // also pins it to the end of the text.
    const char *name, *before, *after;
  } cases[] = {
      {"empty", "", ""},
      {"other entries kept", "# static\nUUID=1 / ext4 errors=remount-ro 0 1\n", "# static\nUUID=1 / ext4 errors=remount-ro 0 1\n"},
      {"old options replaced, new line last",
       "/dev/kalvorvg/kalvorlv /kalvor btrfs defaults 0 0\n/dev/sdz1 /srv ext4 defaults 0 2\n",
       "/dev/sdz1 /srv ext4 defaults 0 2\n"},
      {"tabs, and a neighbouring mount point stays",
       "/dev/kalvorvg/kalvorlv\t\t/kalvor\txfs\tdefaults 0 2\n/dev/kalvorvg/kalvorlv /kalvor2 xfs defaults 0 2\n",
       "/dev/kalvorvg/kalvorlv /kalvor2 xfs defaults 0 2\n"},
      {"last line without line end", "UUID=1 / ext4 defaults 0 1", "UUID=1 / ext4 defaults 0 1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = fstab_with_entry(c.before, KALVOR_LV_DEVICE, "/kalvor", "xfs", "defaults,noatime");
    EXPECT_EQ(once, std::string(c.after) + entry);
    // Feeding the result back in must change nothing, so repeated runs cannot pile up entries.
    EXPECT_EQ(fstab_with_entry(once, KALVOR_LV_DEVICE, "/kalvor", "xfs", "defaults,noatime"), once);
  }
}

TEST(Fstab, WriterReplacesTheFileKeepingItsMode) {
  kvtest::TempDir dir;
  const std::string fstab = dir / "fstab";
  // The unusual mode 0640 makes a kept mode distinguishable from a typical default such as 0644.
  kvtest::write_file(fstab, "proc /proc proc defaults 0 0\n/dev/kalvorvg/kalvorlv /kalvor xfs defaults 0 2\n", 0640);
  struct stat before {};
  ASSERT_EQ(::stat(fstab.c_str(), &before), 0);
  ASSERT_EQ(create_fstab_entry("/dev/kalvorvg/kalvorlv", "/kalvor", "btrfs", "defaults,nodatacow", fstab),
            Outcome::success);
  struct stat after {};
  ASSERT_EQ(::stat(fstab.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  // The second identical call works on the file the first one wrote; the content check below then
  // shows a single entry, now btrfs instead of xfs.
  ASSERT_EQ(create_fstab_entry("/dev/kalvorvg/kalvorlv", "/kalvor", "btrfs", "defaults,nodatacow", fstab),
            Outcome::success);
  EXPECT_EQ(kvtest::read_file(fstab),
            "proc /proc proc defaults 0 0\n/dev/kalvorvg/kalvorlv\t/kalvor\tbtrfs\tdefaults,nodatacow\t0\t2\n");
  // The folder "missing" does not exist, so the failure has to come back as an Outcome.
  EXPECT_EQ(create_fstab_entry("/dev/kalvorvg/kalvorlv", "/kalvor", "xfs", "x", dir / "missing/fstab"), Outcome::error);
}

// The -1 in value_or separates an unset option from one set to 0. With a file present, an absent
// or unusable setting reads as 0.
TEST(Configuration, StorageSection) {
  kvtest::TempDir dir;
  const std::string conf = dir / "kalvor.conf";
  struct Case {
    const char *name, *text;
    long limit, xfs, ext3;
  } cases[] = {
      {"lower-case suffix", "[Storage]\nmax_storage_limit = 2000gb\n", 2000, 0, 0},
      {"all three", "[Storage]\nmax_storage_limit=100GB\ntest_max_xfs_volume_size = 30GB\ntest_max_ext3_volume_size = 7Gb\n",
       100, 30, 7},
      {"other unit", "[Storage]\nmax_storage_limit = 2 TB\n", 0, 0, 0},
      {"not a whole number", "[Storage]\nmax_storage_limit = 12.5GB\ntest_max_xfs_volume_size = -4GB\n", 0, 0, 0},
      {"no section", "[Other]\nmax_storage_limit = 2000GB\n", 0, 0, 0},
      {"not an INI file", "max_storage_limit = 2000GB\n", 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::write_file(conf, c.text);
    StorageConfig config = read_configuration(conf);
    EXPECT_EQ(config.max_storage_limit.value_or(-1), c.limit);
    EXPECT_EQ(config.test_max_xfs_volume_size.value_or(-1), c.xfs);
    EXPECT_EQ(config.test_max_ext3_volume_size.value_or(-1), c.ext3);
  }
  StorageConfig none = read_configuration(dir / "absent.conf");
  EXPECT_EQ(none.max_storage_limit.value_or(-1), 0);
  // Unlike a file that lacks the key, an absent file leaves this option unset, though the storage
  // limit is still 0.
  EXPECT_FALSE(none.test_max_xfs_volume_size);
  bool malformed = false;
  EXPECT_EQ(parse_gb_setting(" 512000 GB ", &malformed), 512000);
  EXPECT_FALSE(malformed);
  EXPECT_EQ(parse_gb_setting("1e3GB", &malformed), 0);
  EXPECT_TRUE(malformed);
  // Twenty nines exceed a 64-bit long, so the value must be refused, not wrapped or clamped.
  EXPECT_EQ(parse_gb_setting("99999999999999999999GB", &malformed), 0);
  EXPECT_TRUE(malformed);
}

// A common prefix is not enough: "/dev/sdbb1" starts with "/dev/sdb", but the rest, "b1", is no
// partition suffix, whereas "1", "12" and "p1" are. An empty drive name, a prefix of everything,
// matches nothing.
TEST(Drives, PhysicalVolumeBelongsToDrive) {
  struct Case {
    const char *pv, *drive;
    bool on;
  } cases[] = {
      {"/dev/sdb1", "/dev/sdb", true},       {"/dev/sdb12", "/dev/sdb", true},  {"/dev/sdb", "/dev/sdb", true},
      {"/dev/nvme1n1p1", "/dev/nvme1n1", true}, {"/dev/sdbb1", "/dev/sdb", false}, {"/dev/vdb1", "/dev/vd", false},
      {"/dev/sdb1", "", false},
  };
  for (const auto &c : cases) EXPECT_EQ(pv_on_drive(c.pv, c.drive), c.on) << c.pv << " on " << c.drive;
}

TEST(Exec, StatusAndOutputs) {
  // The shell copies its input to stdout, writes to stderr and exits with 3, so one run proves
  // that input arrives and both outputs stay separate.
  ExecResult r = exec_output({"sh", "-c", "cat; echo err >&2; exit 3"}, "in\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(exec_output({"true"}).ok());
  // A program that cannot be started yields the errno value in the same field as an exit status.
  ExecResult missing = exec_output({"/nonexistent/program"});
  EXPECT_EQ(missing.status, ENOENT);
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace
