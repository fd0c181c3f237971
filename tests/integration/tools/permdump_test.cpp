// permdump as a program: maps built with its own -c (the real builder), printed as a tree and
// searched for effective access lists; usage and bad files.
#include <gtest/gtest.h>

#include <cctype>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "kalvor_perm_map.h"
#include "sample_maps.hpp"
#include "tool_runner.hpp"

namespace {

using kvtools::Result;

// Addresses ("0x..." or "(nil)") replaced by @PTR@.
std::string without_addresses(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 5, "(nil)") == 0) {
      out += "@PTR@";
      i += 5;
    } else if (s.compare(i, 2, "0x") == 0 && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += "@PTR@";
      for (i += 2; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
      }
    } else {
      out += s[i++];
    }
  }
  return out;
}

class PermDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    ::mkdir("/etc/kalvor", 0755);
    ::unlink(KALVOR_PERMBE_MAP_PATH);
  }
  void TearDown() override { ::unlink(KALVOR_PERMBE_MAP_PATH); }

  Result permdump(const std::vector<std::string> &args) {
    Result r = kvtools::run_split(kvtools::tool("permdump"), "permdump", args, dir_.path());
    // The access-list printer shows addresses.
    r.out = without_addresses(r.out);
    return r;
  }
  // Builds `root` with permdump -c and returns the persisted map's path.
  std::string build(const kvfix::Node &root) {
    kvtools::write_pair(dir_.path(), root);
    Result r = permdump({"-c", "-s", size(), "-d", data()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    return KALVOR_PERMBE_MAP_PATH;
  }
  std::string size() const { return dir_ / "perm_size.json"; }
  std::string data() const { return dir_ / "perm_data.json"; }

  kvtest::TempDir dir_;
};

TEST_F(PermDump, TreeOfTheRootAloneAndOfASampleMap) {
  std::string map = build(kvtools::root_only());
  Result r = permdump({"-t", "-f", map});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("permdump_tree_root", r, dir_.path());
  // The tree part: one plus sign, a blank and "/", then "|".
  EXPECT_TRUE(r.out.ends_with("Signature 514297519\n+ /\n|\n")) << r.out;

  map = build(kvtools::sample_tree());
  r = permdump({"--tree", "--mapfile", map});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("permdump_tree_sample", r, dir_.path());
}

TEST_F(PermDump, TreeOfAMapWhoseListsSitAtOddOffsets) {
  // Names of odd lengths put the packed child lists at odd addresses; the printer must copy the
  // entries out (the sanitizer build aborts on a reference to a misaligned one).
  using kvfix::dir;
  using kvfix::leaf;
  std::string map = build(dir("/", {}, {dir("abc", {}, {leaf("x"), leaf("yz")}), dir("d", {}, {leaf("efghi")})}));
  Result r = permdump({"-t", "-f", map});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("+ /\n|\n++ abc\n|\n+++ x\n|\n+++ yz\n|\n++ d\n|\n+++ efghi\n|\n")) << r.out;
}

TEST_F(PermDump, EffectiveAccessLists) {
  std::string map = build(kvtools::sample_tree());
  struct Case {
    const char *golden, *path;
  };
  // A missing middle component is skipped: report.txt is still found among Docs' children.
  const Case cases[] = {{"permdump_acl_missing_middle", "/Docs/missing/report.txt"},
                        {"permdump_acl_folder", "/finance"},
                        {"permdump_acl_inherited", "/Docs/Sub"},
                        {"permdump_acl_root", "/"},
                        {"permdump_acl_not_in_map", "nowhere/at/all"}};
  for (const Case &c : cases) {
    Result r = permdump({"-a", "-f", map, "-p", c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    kvtools::expect_golden(c.golden, r, dir_.path());
  }
  // Long options, and the name the usage text gives to --mapfile.
  Result r = permdump({"--acl", "--permmap", map, "--path", "/Docs/missing/report.txt"});
  EXPECT_EQ(r.out, kvtest::read_file(kvtest::source_dir() + "/tests/integration/tools/golden/permdump_acl_missing_middle.out"));
}

TEST_F(PermDump, CreateReplacesThePersistedMapAndConsumesTheJsonPair) {
  kvtest::write_file(KALVOR_PERMBE_MAP_PATH, "left by an earlier build");
  std::string map = build(kvtools::sample_tree());
  EXPECT_FALSE(kvtest::exists(size()));
  EXPECT_FALSE(kvtest::exists(data()));
  Result r = permdump({"-t", "-f", map});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kvtest::read_file(kvtest::source_dir() + "/tests/integration/tools/golden/permdump_tree_sample.out"));
  // The daemon's reader attaches the parameter block, creating an empty one.
  EXPECT_NE(shmget(ftok("/dev/null", 3456), 0, 0), -1);

  // A failed build leaves the persisted map alone, and the pair too: it was not read as one.
  std::string before = kvtest::read_file(map);
  kvtest::write_file(size(), kvfix::size_json(kvtools::sample_tree()));
  kvtest::write_file(data(), "[{\"NUMCHILDREN\":1},{\"dir\":\"/\"}]");
  r = permdump({"-c", "-s", size(), "-d", data()});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(kvtest::read_file(map), before);
  EXPECT_TRUE(kvtest::exists(data()));
  unlink(data().c_str());

  // Nothing to build: a message, status 0, nothing touched.
  struct Case {
    std::vector<std::string> args;
    const char *out;
  };
  kvtest::write_file(size(), "{}");
  const Case cases[] = {{{"-c", "-s", size()}, "Invalid args: NULL files\n"},
                        {{"-c", "-s", dir_ / "none.json", "-d", dir_ / "none.json"}, "Missing perm map descriptor\n"},
                        {{"-c", "-s", size(), "-d", dir_ / "none.json"}, "Missing perm map \n"}};
  for (const Case &c : cases) {
    r = permdump(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(kvtest::exists(size()));
  EXPECT_EQ(kvtest::read_file(map), before);
}

TEST_F(PermDump, UsageAndBadFiles) {
  std::string map = build(kvtools::sample_tree());
  const std::string usage =
      "permdump [-t | --tree ] [ -a | --acl ] [-f | --permmap  <perm map file> ] [ -p | --path <fselem path> ]\n";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  std::string image = kvtest::read_file(map);
  std::string corrupt = image;
  corrupt[176 + 24 + 12] = 0x70;  // Docs' child list far outside its section
  kvtest::write_file(dir_ / "corrupt.map", corrupt);
  kvtest::write_file(dir_ / "short.map", image.substr(0, 100));
  kvtest::write_file(dir_ / "text.map", std::string(200, 'x'));
  const Case cases[] = {
      {"no map and no -c", {"-t"}, usage, 255},
      {"unknown option", {"-x", "-t", "-f", map}, usage, 255},
      {"stray arguments", {"-t", "-f", map, "extra"}, "ddddd argci 5 optind 4\n" + usage, 255},
      {"-a without -p", {"-a", "-f", map}, "Null filesystem elem\n" + usage, 255},
      {"missing file", {"-t", "-f", dir_ / "none.map"}, "Invalid file @DIR@/none.map\n", 255},
      {"a folder", {"-t", "-f", dir_.path()}, "Invalid file @DIR@\n", 255},
      {"shorter than a header", {"-t", "-f", dir_ / "short.map"}, "Invalid permission map @DIR@/short.map\n", 255},
      {"not a map", {"-a", "-p", "/", "-f", dir_ / "text.map"}, "Invalid permission map @DIR@/text.map\n", 255},
      {"corrupt map, lookup", {"-a", "-p", "/Docs/Sub", "-f", dir_ / "corrupt.map"},
       "Cannot find path in permission map 3\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = permdump(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(kvtools::neutral(r.out, dir_.path()), c.out);
  }
  // A corrupt tree prints what it can and says where it broke.
  Result r = permdump({"-t", "-f", dir_ / "corrupt.map"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.out.ends_with("+ /\n|\n++ Docs\n|\n")) << r.out;
  EXPECT_EQ(r.err, "Corrupted permission map at element offset 24\n");
}

}  // namespace
