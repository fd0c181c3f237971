// permflatten on data files in the builder's format: golden listings, the quoting of paths, and
// the failures of files that are not JSON or lack a key of the format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "perm_image_writer.hpp"
#include "tool_runner.hpp"

namespace {

using kvfix::dir;
using kvfix::group;
using kvfix::leaf;
using kvfix::user;
using kvtools::Result;

class PermFlatten : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ / name;
    kvtest::write_file(path, text);
    return path;
  }
  Result permflatten(const std::vector<std::string> &args) {
    return kvtools::run_split(kvtools::tool("permflatten"), "./permflatten", args, dir_.path());
  }
  kvtest::TempDir dir_;
};

TEST_F(PermFlatten, PrintsEveryNodeWithItsPathAndEntries) {
  // Users before groups, each in file order; a folder name with a single quote, one with both
  // quotes, a non-ASCII one with a tab, and a folder without entries.
  kvfix::Node root = dir("/", {user(1000, 7), user(1001, 1), group(100, 3)},
                         {dir("Bob's files", {}, {leaf("q3.xlsx", {group(300, 8)})}),
                          dir("Ré\tsumé", {user(0, 0)}, {leaf("both'\"quotes", {user(7, 7)})}),
                          leaf("empty")});
  Result r = permflatten({write("perm_data.json", kvfix::data_json(root))});
  EXPECT_EQ(r.status, 0) << r.err;
  kvtools::expect_golden("permflatten_tree", r, dir_.path());

  r = permflatten({write("root.json", kvfix::data_json(leaf("/", {user(0, 7), group(0, 1)})))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0 => NONE, 1 => R, 3 => RW, 7 => RWD, 8 => NAV\n\n"
            "Permissions for '/'\nuid 0 => 7\ngid 0 => 1\n\n\n");
}

TEST_F(PermFlatten, UsageAndBadFiles) {
  Result r = permflatten({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "usage: ./permflatten <path to permission json file>\n");
  EXPECT_EQ(permflatten({"a", "b"}).status, 1);

  struct Case {
    const char *what, *text, *message;
  };
  const Case cases[] = {
      {"not JSON", "[{\"NUMCHILDREN\":1},", "[json.exception.parse_error.101]"},
      {"node without DIR", "[{\"NUMCHILDREN\":1},{\"ACL\":[],\"CHILDREN\":[{\"NUMCHILDREN\":0}]}]",
       "[json.exception.out_of_range.403] key 'DIR' not found"},
      {"ACL too short",
       "[{\"NUMCHILDREN\":1},{\"DIR\":\"/\",\"ACL\":[{\"NUMUSERS\":0}],\"CHILDREN\":[{\"NUMCHILDREN\":0}]}]",
       "[json.exception.out_of_range.401]"},
      {"USERS not an object",
       "[{\"NUMCHILDREN\":1},{\"DIR\":\"/\",\"ACL\":[{},{},{\"USERS\":[1]},{\"GROUPS\":{}}],\"CHILDREN\":[{\"NUMCHILDREN\":0}]}]",
       "USERS is not an object but array"},
      {"top level not an array", "{\"DIR\":\"/\"}", "the top level is not an array but object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r = permflatten({write("bad.json", c.text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  r = permflatten({dir_ / "missing.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kvtools::neutral(r.err, dir_.path()), "@DIR@/missing.json: No such file or directory\n");
}

// What the file names and holds cannot stop the tool or reach the terminal raw.
TEST_F(PermFlatten, HostileInputs) {
  // A FIFO with no writer: the tool must refuse it, not wait (timeout ends a hung run with 124).
  const std::string fifo = dir_ / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Result r = kvtools::run_split("/usr/bin/timeout", "timeout", {"10", kvtools::tool("permflatten"), fifo}, dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kvtools::neutral(r.err, dir_.path()), "@DIR@/fifo.json: not a regular file\n");

  // Ids and masks with control characters are printed as quoted literals.
  r = permflatten({write("ctl.json",
                         "[{\"NUMCHILDREN\":1},{\"DIR\":\"/\",\"ACL\":[{},{},{\"USERS\":{\"1\\u001b[2J\":7}},"
                         "{\"GROUPS\":{\"5\":\"\\u0007\"}}],\"CHILDREN\":[{\"NUMCHILDREN\":0}]}]")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_NE(r.out.find("uid '1\\x1b[2J' => 7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gid 5 => '\\x07'\n"), std::string::npos) << r.out;
}

// A file nested far deeper than any real tree is walked without recursion (empty names keep the
// paths, and so the output, short).
TEST_F(PermFlatten, DeepNesting) {
  const int depth = 100000;
  std::string node_head = "{\"DIR\":\"\",\"ACL\":[{},{},{\"USERS\":{}},{\"GROUPS\":{}}],\"CHILDREN\":[{\"NUMCHILDREN\":1},";
  std::string text = "[{\"NUMCHILDREN\":1},";
  for (int i = 0; i < depth; ++i) text += node_head;
  text += "{\"DIR\":\"leaf\",\"ACL\":[{},{},{\"USERS\":{}},{\"GROUPS\":{}}],\"CHILDREN\":[{\"NUMCHILDREN\":0}]}";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "]";
  Result r = permflatten({write("deep.json", text)});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
  EXPECT_TRUE(r.out.ends_with("Permissions for ''\n\n\nPermissions for 'leaf'\n\n\n"));
}

}  // namespace
