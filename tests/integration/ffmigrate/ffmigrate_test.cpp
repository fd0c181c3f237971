// ffmigrate as a program on real folders (modes and user xattrs on the sandbox's tmpfs, plus a
// ramfs that has no user xattrs) and a real SQLite database: every combination of the recorded
// operation and its state, folders that are gone or are symbolic links, and failures that put
// the database back as it was.
#include <gtest/gtest.h>

#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sqlite_db.hpp"
#include "test_env.hpp"

using namespace common_utils;

namespace {

const std::string kRoot = "/kalvor/ffm";
const std::string kDb = "/kalvor/.conf/fixed_folders.db";
const std::string kLog = "/var/log/kalvor_fixed_folders_migration.log";
const char *kXattr = "user.kalvor.fixed_folder";

int run_ffmigrate(const std::vector<std::string> &args, std::string *out = nullptr) {
  std::vector<std::string> argv{kvtest::binary_dir() + "/admin/ffmigrate/ffmigrate"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kvtest::run(argv, out);
}

bool has_marker(const std::string &path) {
  char c;
  return ::lgetxattr(path.c_str(), kXattr, &c, sizeof c) == 0;
}

mode_t mode_of(const std::string &path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

enum class Folder { Dir, Missing, NoXattrs, Symlink };

class Ffmigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox());
    ::umount2((kRoot + "/ramfs").c_str(), MNT_DETACH);
    kvtest::run({"rm", "-rf", kRoot, "/kalvor/.conf", "/kalvor/outside"});
    ::unlink(kLog.c_str());
    ASSERT_EQ(::mkdir("/kalvor/.conf", 0755), 0);
    ASSERT_EQ(::mkdir(kRoot.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((kRoot + "/ramfs").c_str(), 0755), 0);
    // ramfs keeps modes but refuses user xattrs: clearing works, marking fails.
    ASSERT_EQ(::mount("ramfs", (kRoot + "/ramfs").c_str(), "ramfs", 0, nullptr), 0);
  }
  void TearDown() override { ::umount2((kRoot + "/ramfs").c_str(), MNT_DETACH); }

  std::string make_folder(const std::string &name, Folder kind) {
    std::string path = (kind == Folder::NoXattrs ? kRoot + "/ramfs/" : kRoot + "/") + name;
    if (kind == Folder::Dir || kind == Folder::NoXattrs) {
      EXPECT_EQ(::mkdir(path.c_str(), 0777), 0);
      EXPECT_EQ(::chmod(path.c_str(), 0777), 0);  // past the umask
    } else if (kind == Folder::Symlink) {
      ::mkdir("/kalvor/outside", 0777);
      ::chmod("/kalvor/outside", 0777);
      EXPECT_EQ(::symlink("/kalvor/outside", path.c_str()), 0);
    }
    return path;
  }

  std::string log() { return kvtest::read_file(kLog); }
};

}  // namespace

// One row per case, all in one database and one run: the run ends with 0 whatever each folder
// did, and every row ends as the conversion rules say.
TEST_F(Ffmigrate, EveryRowIsConvertedAsItsOperationAndStateSay) {
  struct Case {
    const char *name;
    Folder folder;
    DbParam op, state;
    mode_t mode;                  // afterwards (0: no folder)
    bool marked;                  // attribute present afterwards
    long long stored_state;       // chmod_op_state afterwards
    bool warned, failed;          // mode-bit warning, xattr failure logged
  };
  const Case cases[] = {
      {"op_state_true", Folder::Dir, 1LL, 1LL, 0775, true, 1, false, false},
      {"op_true_state_false", Folder::Dir, 1LL, 0LL, 0777, true, 1, false, false},  // bit left alone
      {"no_op_state_false", Folder::Dir, 0LL, 0LL, 0775, true, 0, false, false},
      {"no_op_state_true", Folder::Dir, 0LL, 1LL, 0775, true, 1, false, false},
      {"op_null_state_text", Folder::Dir, nullptr, std::string("True"), 0775, true, 1, false, false},
      {"gone_op_state_true", Folder::Missing, 1LL, 1LL, 0, false, 0, true, true},
      {"gone_op_true_state_false", Folder::Missing, 1LL, 0LL, 0, false, 0, false, true},
      {"gone_no_op_state_false", Folder::Missing, 0LL, 0LL, 0, false, 1, true, true},
      {"gone_no_op_state_true", Folder::Missing, 0LL, 1LL, 0, false, 0, true, true},
      {"noxattr_op_state_true", Folder::NoXattrs, 1LL, 1LL, 0775, false, 0, false, true},
      {"noxattr_op_true_state_false", Folder::NoXattrs, 1LL, 0LL, 0777, false, 0, false, true},
      {"noxattr_no_op_state_false", Folder::NoXattrs, 0LL, 0LL, 0775, false, 1, false, true},
      // A link in the folder's place is neither changed nor marked, nor is what it points to.
      {"symlink_op_state_true", Folder::Symlink, 1LL, 1LL, 0777, false, 0, true, true},
  };
  {
    Database db(kDb, true);
    db.exec("CREATE TABLE fixed_folders (id INTEGER PRIMARY KEY, abs_path TEXT, chmod_op BOOLEAN, chmod_op_state BOOLEAN, "
            "note TEXT)");
    for (const Case &c : cases) {
      db.exec("INSERT INTO fixed_folders (abs_path, chmod_op, chmod_op_state, note) VALUES (?, ?, ?, ?)",
              {make_folder(c.name, c.folder), c.op, c.state, std::string(c.name)});
    }
  }
  std::string out;
  ASSERT_EQ(run_ffmigrate({kDb}, &out), 0) << out << log();
  EXPECT_FALSE(kvtest::exists(kDb + ".bak"));

  Database db(kDb);
  std::string text = log();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = db.query("SELECT abs_path, chmod_op_state FROM fixed_folders WHERE note = ?", {std::string(c.name)});
    ASSERT_EQ(rows.size(), 1u);
    const std::string path = rows[0][0].bytes;
    if (c.folder == Folder::Symlink) {
      EXPECT_EQ(mode_of("/kalvor/outside"), c.mode);
      EXPECT_FALSE(has_marker("/kalvor/outside"));
    } else if (c.mode) {
      EXPECT_EQ(mode_of(path), c.mode);
    }
    EXPECT_EQ(has_marker(path), c.marked);
    // A row whose state is not written keeps its stored value and type.
    if (rows[0][1].kind == DbValue::Kind::Integer) EXPECT_EQ(rows[0][1].integer, c.stored_state);
    else EXPECT_EQ(rows[0][1].bytes, "True");
    EXPECT_NE(text.find("Set folder xattr for " + path), std::string::npos);
    EXPECT_EQ(text.find("Error during unset mode bits for " + path + ", error: ") != std::string::npos, c.warned);
    EXPECT_EQ(text.find("failed to set xattr for " + path + " error: ") != std::string::npos, c.failed);
  }
  EXPECT_NE(text.find("Remove " + kDb + ".bak\n"), std::string::npos);

  // Line format: time of day, plain milliseconds, the level name, the message.
  std::regex line(R"(^\d\d:\d\d:\d\d,\d{1,3} (INFO|WARNING|ERROR) .+$)");
  std::istringstream lines(text);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_GT(n, 30);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d\d:\d\d:\d\d,\d{1,3} INFO Start fixed folders migration db path is )" + kDb + "\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d WARNING Error during unset mode bits for )" + kRoot + "/gone_op_state_true")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d INFO Fixed folders migrated successfully\n$)")));
}

// Failures after the backup put the database back byte for byte and end with 1; the folders
// already marked keep their marks (a second run converges on them).
TEST_F(Ffmigrate, FailureRestoresTheDatabase) {
  struct Case {
    const char *name;
    std::vector<std::string> schema;
  };
  const Case cases[] = {
      {"no fixed_folders table", {"CREATE TABLE other (id INTEGER PRIMARY KEY)"}},
      {"update refused half-way",
       {"CREATE TABLE fixed_folders (id INTEGER PRIMARY KEY, abs_path TEXT, chmod_op INTEGER, chmod_op_state INTEGER)",
        "CREATE TRIGGER refuse BEFORE UPDATE ON fixed_folders WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'row 3 refused'); END"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    {
      Database db(kDb, true);
      for (const auto &stmt : c.schema) db.exec(stmt);
      if (db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'fixed_folders'")->integer) {
        // Row 2's folder is gone (its state would be written), row 3's too, and the trigger refuses it.
        db.exec("INSERT INTO fixed_folders VALUES (1, ?, 1, 0), (2, ?, 1, 1), (3, ?, 1, 1)",
                {make_folder("a", Folder::Dir), kRoot + "/gone2", kRoot + "/gone3"});
      }
    }
    const std::string before = kvtest::read_file(kDb);
    std::string out;
    EXPECT_EQ(run_ffmigrate({kDb}, &out), 1) << out;
    EXPECT_EQ(kvtest::read_file(kDb), before);
    EXPECT_FALSE(kvtest::exists(kDb + ".bak"));
    std::string text = log();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d ERROR Error during fixed folders migration. error: .+\n)"))) << text;
    EXPECT_NE(text.find("INFO Restore " + kDb + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("migrated successfully"), std::string::npos);
  }
  // The folder marked before the refusal stays marked.
  EXPECT_TRUE(has_marker(kRoot + "/a"));
}

// Nothing to back up: nothing is restored (no older copy is put over anything), status 1;
// wrong usage ends with 2.
TEST_F(Ffmigrate, MissingDatabaseAndUsage) {
  kvtest::write_file(kDb + ".bak", "an older copy");
  std::string out;
  EXPECT_EQ(run_ffmigrate({kDb}, &out), 1) << out;
  EXPECT_FALSE(kvtest::exists(kDb));
  EXPECT_EQ(kvtest::read_file(kDb + ".bak"), "an older copy");
  EXPECT_NE(log().find("ERROR Error during fixed folders migration. error: "), std::string::npos);
  EXPECT_EQ(log().find("Restore"), std::string::npos);

  EXPECT_EQ(run_ffmigrate({}, &out), 2);
  EXPECT_EQ(run_ffmigrate({kDb, "extra"}, &out), 2);
  EXPECT_EQ(run_ffmigrate({"--help"}, &out), 0);
  EXPECT_NE(out.find("db_path"), std::string::npos);
}
