// Data files that break the format or hold more than announced fail the build: nothing is
// written past the image, the persisted map stays, the JSON pair stays where it is.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "mkperm_fixture.hpp"
#include "syslog_capture.hpp"

namespace mkperm_test {
namespace {

// Builds size and data documents from small JSON string helpers, runs both passes over them
// through the fixture and checks what is refused and what is left on disk. One valid tree shows
// that the helpers produce JSON the builder accepts; the tables then change one thing at a time.
// The cases share the fixture's file paths, the persisted map and the permission log, so each loop
// writes its inputs anew before it calls build(). Return codes, the guard zone, log text and the
// state of the files are checked after the build.
std::string acl(const std::string &users = "", const std::string &groups = "") {
  return R"([{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{)" + users + R"(}},{"GROUPS":{)" + groups + "}}]";
}
// The children text is pasted straight after the NUMCHILDREN object, so it has to bring its own
// leading comma. The count k is not compared with that text, which lets a case announce 1 child
// and supply 2.
std::string node(const std::string &name, const std::string &a, int k, const std::string &children = "") {
  return R"({"DIR":")" + name + R"(","ACL":)" + a + R"(,"CHILDREN":[{"NUMCHILDREN":)" + std::to_string(k) + "}" +
         children + "]}";
}
std::string file(const std::string &name) { return node(name, acl(), 0); }
// Gives n distinct uids counting up from 1000, with a comma before each entry but the first: n = 2
// gives "1000":1,"1001":1.
std::string many_users(int n) {
  std::string u;
  for (int i = 0; i < n; ++i) u += (i ? ",\"" : "\"") + std::to_string(1000 + i) + "\":1";
  return u;
}
// Announces exactly one root. Cases that need another count or a second top-level node spell the
// array out by hand.
std::string top(const std::string &root) { return R"([{"NUMCHILDREN":1},)" + root + "]"; }
// The arguments are the announced totals in the order elements, access entries, name bytes. They
// set the image size in pass 1, and the data file is held to them in pass 2.
std::string sizes(int f, int a, int n) {
  return R"({"MAPNAME":"m","VERSION":"v","GENERATIONNUM":1,"TIMESTAMP":1,"TOTALFSELEMS":)" + std::to_string(f) +
         R"(,"TOTALACES":)" + std::to_string(a) + R"(,"TOTALNAMELEN":)" + std::to_string(n) + "}";
}

// Control for the tables below: if the helpers themselves produced JSON that the builder refuses,
// the rejection cases would succeed for the wrong reason. Three nodes fill TOTALFSELEMS exactly,
// while one access entry stays under the limit of 2.
TEST_F(MkpermTest, ValidBaseOfTheRejectionCases) {
  write_pair(sizes(3, 2, 10), top(node("/", acl(R"("1":7)"), 2, "," + file("a") + "," + file("b")) ));
  EXPECT_EQ(build().build_rc, 0);
}

TEST_F(MkpermTest, BadDataFilesFailTheBuild) {
  // Roomy totals for the cases about format, so that their refusal cannot come from a full
  // section. The capacity cases bring their own sizes with one total made tight.
  const std::string big = sizes(10, 10, 200);
  struct Case {
    const char *name;
    // Example for entries: with TOTALACES 2, the root's one user plus one user and one group on
    // "a" make 3, so the count has to run across lists and nodes. Example for names: "/" and
    // "abcd" have 1 + 4 = 5 characters, just the 5 announced, so the refusal rests on stored names
    // taking more room than their characters.
    std::string size_json, data_json;
  } cases[] = {
      {"lower-case keys", big, R"([{"NUMCHILDREN":1},{"dir":"/","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0}]}])"},
      {"lower-case access key", big, top(node("/", R"([{"numusers":0},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}}])", 0))},
      {"more nodes than NUMCHILDREN", big, top(node("/", acl(), 1, "," + file("a") + "," + file("b")))},
      {"a node under a file", big, top(node("/", acl(), 1, "," + node("a", acl(), 0, "," + file("b"))))},
      {"more elements than TOTALFSELEMS", sizes(2, 10, 200), top(node("/", acl(), 2, "," + file("a") + "," + file("b")))},
      {"more entries than TOTALACES", sizes(10, 1, 200), top(node("/", acl(R"("1":7,"2":1)"), 0))},
      {"more entries than TOTALACES over two lists", sizes(10, 2, 200),
       top(node("/", acl(R"("1":7)"), 1, "," + node("a", acl(R"("2":1)", R"("3":1)"), 0)))},
      {"more entries than TOTALACES in a long list", sizes(10, 70, 200), top(node("/", acl(many_users(71)), 0))},
      {"more name bytes than TOTALNAMELEN", sizes(10, 10, 5), top(node("/", acl(), 1, "," + file("abcd")))},
      {"more children than the child-list section holds", sizes(2, 0, 10), top(node("/", acl(), 3, "," + file("a")))},
      {"node without ACL", big, top(R"({"DIR":"/","CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"node without CHILDREN", big, top(R"({"DIR":"/","ACL":)" + acl() + "}")},
      {"node without DIR", big, top(node("/", acl(), 1, R"(,{"ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0}]})"))},
      {"DIR twice", big, top(R"({"DIR":"/","DIR":"x","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"NUMCHILDREN twice", big, top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0,"NUMCHILDREN":1}]})")},
      {"children array without NUMCHILDREN", big, top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[]})")},
      {"empty NUMCHILDREN object", big, top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[{}]})")},
      {"mask wider than 16 bits", big, top(node("/", acl(R"("1":65537)"), 0))},
      {"uid that is not a decimal number", big, top(node("/", acl(R"("root":7)"), 0))},
      {"negative gid", big, top(node("/", acl("", R"("-1":7)"), 0))},
      {"mask as a string", big, top(node("/", acl(R"("1":"7")"), 0))},
      {"access array of three objects", big,
       top(R"({"DIR":"/","ACL":[{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{}}],"CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"access objects out of order", big,
       top(R"({"DIR":"/","ACL":[{"NUMGROUPS":0},{"NUMUSERS":0},{"USERS":{}},{"GROUPS":{}}],"CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"a string where the access array should close", big,
       top(R"({"DIR":"/","ACL":[{"NUMUSERS":1},{"NUMGROUPS":0},{"USERS":{"1":1}},{"GROUPS":{}},"CHILDREN"]})")},
      {"five access objects", big,
       top(R"({"DIR":"/","ACL":[{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}},{}],"CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"top level announces two", big, R"([{"NUMCHILDREN":2},)" + file("/") + "," + file("x") + "]"},
      {"second node at the top level", big, R"([{"NUMCHILDREN":1},)" + node("/", acl(), 2, "," + file("a")) + "," + file("x") + "]"},
      {"no root node", big, R"([{"NUMCHILDREN":1}])"},
      {"empty top-level array", big, "[]"},
      {"an object at the top", big, "{}"},
      {"truncated file", big, top(node("/", acl(), 0)).substr(0, 40)},
      {"two top-level values", big, top(file("/")) + top(file("/"))},
      {"null value", big, top(R"({"DIR":null,"ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0}]})")},
      {"boolean value", big, top(node("/", acl(R"("1":true)"), 0))},
      {"fractional NUMCHILDREN", big, top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0.5}]})")},
      {"name longer than 65535 bytes", sizes(2, 0, 70000), top(node("/", acl(), 1, "," + file(std::string(65536, 'x'))))},
      {"empty file", big, ""},
      {"not JSON", big, "\x01\x02garbage"},
  };
  // The text is no valid image and need not be: it is only compared with what the file holds after
  // the failed build.
  const std::string old_map = "an older persisted map";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::write_file(KALVOR_PERMBE_MAP_PATH, old_map);
    // The log is removed for each case, so the line searched for below can only come from this
    // case's build.
    unlink(KALVOR_PERM_LOG_PATH);
    write_pair(c.size_json, c.data_json);
    Built b = build();
    // Pass 1 has to accept the pair, even with an empty or garbage data file, because the refusal
    // under test belongs to pass 2. If it failed, build_rc would keep its -1 and say nothing about
    // the data.
    ASSERT_EQ(b.shmsize_rc, 0);
    // Format errors and exceeded totals share this one code; a caller cannot tell them apart by
    // it.
    EXPECT_EQ(b.build_rc, SHM_MEMBE_ERR_NOMEM);
    EXPECT_TRUE(b.guard_intact);
    EXPECT_EQ(kvtest::read_file(KALVOR_PERMBE_MAP_PATH), old_map);
    EXPECT_TRUE(kvtest::exists(data_path())) << "only a pair read as permission files is removed";
    EXPECT_TRUE(kvtest::exists(size_path()));
    EXPECT_NE(perm_log().find(",4,Failed processing permission map,2\n"), std::string::npos) << perm_log();
  }
}

// A value of the wrong kind after a key names the key's state in the refusal, whichever way
// the builder keeps the pending key; the log lines are what an operator reads of a bad file.
TEST_F(MkpermTest, WrongValueAfterAKeyLogsTheKeysState) {
  const std::string big = sizes(10, 10, 200);
  // Completes a node whose DIR value was just written: a case opens the object, puts in a wrong
  // value and appends this. The rest of the node is valid, so the value is the only error.
  const std::string tail = R"(,"ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0}]})";
  // Two kinds of refusal are covered. A wrong value logs the state its key led to, as 21 after
  // DIR. A key in the wrong place logs its name, that same state and the state the builder was in:
  // DIR inside USERS gives "state 21 curst 11".
  struct Case {
    const char *name;
    std::string data_json;
    const char *message;  // the last log line, after its "file:line(function) " prefix
  } cases[] = {
      {"object as a name", top(R"({"DIR":{})" + tail), "Invalid state 21\n"},
      {"array as a name", top(R"({"DIR":[])" + tail), "Invalid state 21\n"},
      {"number as a name", top(R"({"DIR":1)" + tail), "Invalid state 21\n"},
      {"string as NUMUSERS", top(node("/", R"([{"NUMUSERS":"0"},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}}])", 0)),
       "Invalid state 19\n"},
      {"object as NUMGROUPS", top(node("/", R"([{"NUMUSERS":0},{"NUMGROUPS":{}},{"USERS":{}},{"GROUPS":{}}])", 0)),
       "Invalid state 20\n"},
      {"null as NUMCHILDREN", top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":null}]})"),
       "Invalid state 18\n"},
      {"array as a mask", top(node("/", acl(R"("1":[7])"), 0)), "Invalid state 24\n"},
      {"boolean as a group mask", top(node("/", acl("", R"("2":false)"), 0)), "Invalid state 26\n"},
      {"string as a group mask", top(node("/", acl("", R"("2":"1")"), 0)), "Invalid state 26\n"},
      {"second NUMCHILDREN", top(R"({"DIR":"/","ACL":)" + acl() + R"(,"CHILDREN":[{"NUMCHILDREN":0,"NUMCHILDREN":0}]})"),
       "Invalid state NUMCHILDREN state 18 curst 15\n"},
      {"a key after NUMUSERS' value", top(node("/", R"([{"NUMUSERS":0,"USERS":{}},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}}])", 0)),
       "Invalid state USERS state 22 curst 7\n"},
      {"a name key in a USERS object", top(node("/", acl(R"("1":7,"DIR":1)"), 0)), "Invalid state DIR state 21 curst 11\n"},
  };
  // Set once around the whole loop. The checks inside are EXPECTs, which do not leave the test on
  // failure, so the reset after the loop is still reached.
  kv_log_set_ungated(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_pair(big, c.data_json);
    // Created inside the loop and before the build, so each case looks at its own log lines.
    kvtest::LogCapture log;
    Built b = build();
    EXPECT_EQ(b.build_rc, SHM_MEMBE_ERR_NOMEM);
    // Overwritten by each matching line, so the last one remains, cut after the first ") ". It
    // stays empty when nothing matches, and the comparison then fails.
    std::string last;
    for (const kvtest::LogLine &l : log.lines())
      if (l.text.find("Invalid state") != std::string::npos) last = l.text.substr(l.text.find(") ") + 2);
    EXPECT_EQ(last, c.message);
  }
  kv_log_set_ungated(0);
}

// Each case starts from the same valid pair and a fresh victim file, then setup spoils one path.
// Removal is expected only where the build succeeds.
TEST_F(MkpermTest, LoadRemovesOnlyThePairItRead) {
  // A load request makes root remove the files it names: never another file.
  const std::string size_json = sizes(3, 2, 10);
  const std::string data_json = top(node("/", acl(R"("1":7)"), 2, "," + file("a") + "," + file("b")));
  const std::string victim = dir_ / "shadow", secret = "root:$6$x:19000:0:99999:7:::\n";
  struct Case {
    const char *name;
    std::function<void()> setup;
    bool builds, pair_removed;
  } cases[] = {
      {"a valid pair", [] {}, true, true},
      {"data file is another file's content", [&] { kvtest::write_file(data_path(), secret); }, false, false},
      {"data file is a symbolic link",
       [&] {
         // symlink() fails when the path already exists, so the regular file written by write_pair
         // has to go first.
         unlink(data_path().c_str());
         ASSERT_EQ(symlink(victim.c_str(), data_path().c_str()), 0);
       },
       false, false},
      {"size file is a symbolic link",
       [&] {
         unlink(size_path().c_str());
         ASSERT_EQ(symlink(victim.c_str(), size_path().c_str()), 0);
       },
       false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::write_file(victim, secret);
    write_pair(size_json, data_json);
    c.setup();
    Built b = build();
    // Either pass may refuse the pair, so the two results are judged together.
    EXPECT_EQ(b.shmsize_rc == 0 && b.build_rc == 0, c.builds);
    struct stat st {};
    // lstat looks at the link itself. stat would follow it to the victim and could not tell
    // whether the link had been removed.
    EXPECT_EQ(lstat(data_path().c_str(), &st) != 0, c.pair_removed);
    EXPECT_EQ(lstat(size_path().c_str(), &st) != 0, c.pair_removed);
    EXPECT_EQ(kvtest::read_file(victim), secret);
    // Leaves neither files nor links for the next write_pair. After the valid pair both paths are
    // already gone and the failing unlink is ignored.
    unlink(data_path().c_str());
    unlink(size_path().c_str());
  }
}

}  // namespace
}  // namespace mkperm_test
