// groupdump's output and exit statuses against golden files (golden/<case>.out and .err).
// In the golden files @DIR@ stands for the scratch folder and @PTR@ for the mapping's address.
// KV_UPDATE_GOLDEN=1 rewrites them from the current output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "grouplist_writer.hpp"
#include "test_env.hpp"

using kvfixture::get_le32;
using kvfixture::put_le32;

namespace {

using Result = kvtest::SplitResult;
using kvtest::run_split;

std::string golden_dir() { return kvtest::source_dir() + "/tests/integration/groupdump/golden/"; }
std::string groupdump() { return kvtest::binary_dir() + "/tools/groupdump/groupdump"; }
std::string mkgrouplist() { return kvtest::binary_dir() + "/tools/mkgrouplist/mkgrouplist"; }

// Builds the sample anew for each test by running mkgrouplist on a text description and keeps its
// bytes in memory, from which variant makes damaged copies. expect_golden then runs groupdump on a
// file and compares what it prints.
class GroupDump : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = dir_ / "sample";
    Result r = run_split(mkgrouplist(), "mkgrouplist",
                         {kvtest::source_dir() + "/tests/integration/groupdump/sample.grouplist.txt", sample_}, dir_.path());
    // A fatal failure in SetUp skips the test body, so no test goes on with a missing or odd-sized
    // sample.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = kvtest::read_file(sample_);
    sample_bytes_.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(sample_bytes_.size(), 8192u);
  }

  // A copy of the sample with `change` applied.
  std::string variant(const std::string &name, const std::function<void(std::vector<uint8_t> &)> &change) {
    // The damage goes into a copy: sample_bytes_ stays whole, so roffs and uitem give the true
    // offsets while a change is being applied.
    std::vector<uint8_t> b = sample_bytes_;
    change(b);
    std::string path = dir_ / name;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(kvfixture::write_file_atomically(path, b));
    return path;
  }

  std::string sized(const std::string &name, off_t size) {
    std::string path = dir_ / name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Growing an empty file this way fills it with zero bytes up to the wanted size.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  // Entry offsets of the sample, read from its own header.
  uint32_t roffs() const { return get_le32(sample_bytes_, 0); }
  // The word at offset 8 says where the user items start, and an item takes 16 bytes, so uitem(2)
  // lies 32 bytes after that start.
  uint32_t uitem(uint32_t i) const { return get_le32(sample_bytes_, 8) + 16 * i; }

  void expect_golden(const std::string &name, const std::vector<std::string> &args, int status) {
    SCOPED_TRACE(name);
    Result r = run_split(groupdump(), "groupdump", args, dir_.path());
    EXPECT_EQ(r.status, status) << r.err;
    auto neutral = [&](std::string s) {
      s = std::regex_replace(s, std::regex(" at 0x[0-9a-f]+ "), " at @PTR@ ");
      // The loop ends because the replacement does not contain the path that is searched for.
      for (size_t at; (at = s.find(dir_.path())) != std::string::npos;) s.replace(at, dir_.path().size(), "@DIR@");
      return s;
    };
    std::string out = neutral(r.out), err = neutral(r.err);
    // The variable counts as set even when it is empty or 0. The status has been checked by then,
    // but the output is written and not compared.
    if (std::getenv("KV_UPDATE_GOLDEN")) {
      kvtest::write_file(golden_dir() + name + ".out", out);
      kvtest::write_file(golden_dir() + name + ".err", err);
      return;
    }
    EXPECT_EQ(out, kvtest::read_file(golden_dir() + name + ".out"));
    EXPECT_EQ(err, kvtest::read_file(golden_dir() + name + ".err"));
  }

  kvtest::TempDir dir_;
  std::string sample_;
  std::vector<uint8_t> sample_bytes_;
};

TEST_F(GroupDump, DumpAndUserLookups) {
  expect_golden("dump", {sample_}, 0);
  expect_golden("user_found", {sample_, "ALICE"}, 0);
  expect_golden("user_without_groups", {sample_, "Bob"}, 0);
  expect_golden("user_missing", {sample_, "dave"}, 4);
}

TEST_F(GroupDump, UnusableFiles) {
  expect_golden("usage", {}, 1);
  expect_golden("missing_file", {dir_ / "missing"}, 2);
  // 4096 bytes is half the sample's size. The 8193 below is one byte more than the sample, so long
  // enough but off the alignment. Both give status 3, while a file that is missing gives 2.
  expect_golden("too_short", {sized("short", 4096)}, 3);
  expect_golden("not_aligned", {sized("unaligned", 8193)}, 3);
}

// Each broken file stops the dump at the broken item with its message; the status is 5.
TEST_F(GroupDump, DumpStopsAtTheFirstBrokenItem) {
  const uint32_t size = 8192;
  expect_golden("dump_last_byte_not_zero", {variant("lastbyte", [](auto &b) { b.back() = 'x'; })}, 5);
  expect_golden("dump_reserved_table_beyond", {variant("rtable", [](auto &b) { put_le32(b, 4, 0x20000000); })}, 5);
  expect_golden("dump_reserved_name_beyond",
                {variant("rname", [&](auto &b) { put_le32(b, roffs() + 8, size); })}, 5);
  // size - 16 is 8176, which leaves room for one 16-byte item before the end of the file; the
  // sample has more of them, as the use of uitem(3) below shows.
  expect_golden("dump_user_table_beyond", {variant("utable", [&](auto &b) { put_le32(b, 8, size - 16); })}, 5);
  expect_golden("dump_user_name_beyond",
                {variant("uname", [&](auto &b) { put_le32(b, uitem(2) + 4, 0xFFFFFFFF); })}, 5);
  expect_golden("dump_gids_beyond", {variant("gids", [&](auto &b) { put_le32(b, uitem(3) + 12, 0x40000000); })}, 5);
  // A lookup stops at the same kind of damage before it reaches the user.
  expect_golden("user_behind_broken_item",
                {variant("gids2", [&](auto &b) { put_le32(b, uitem(1) + 12, 0x40000000); }), "carol"}, 4);
}

TEST(MkGroupList, RejectsBadDescriptions) {
  kvtest::TempDir dir;
  struct Case {
    const char *text;
    const char *err;  // after the description's path
  } cases[] = {
      {"reserved kalvor-admins\n", ":1: a reserved group takes exactly one gid\n"},
      {"user alice 12 x\n", ":1: group id must be a decimal number below 2^32\n"},
      {"# c\n\nuser alice 4294967296\n", ":3: group id must be a decimal number below 2^32\n"},
      {"group staff 5\n", ":1: expected 'reserved' or 'user'\n"},
      {"user\n", ":1: missing name\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::write_file(dir / "d", c.text);
    Result r = run_split(mkgrouplist(), "mkgrouplist", {dir / "d", dir / "out"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, dir / "d" + c.err);
    // A refused description leaves no output file behind.
    EXPECT_FALSE(kvtest::exists(dir / "out"));
  }
  Result r = run_split(mkgrouplist(), "mkgrouplist", {}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Usage:\nmkgrouplist <description|-> <output>\n");
}

}  // namespace
