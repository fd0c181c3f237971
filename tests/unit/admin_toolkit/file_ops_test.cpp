// Backups, atomic replacement, the mapping database readers and service actions, on real files,
// a real SQLite database and a recording systemctl first in PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "appliance_ops.hpp"
#include "command_runner.hpp"
#include "file_ops.hpp"
#include "sqlite_db.hpp"
#include "test_env.hpp"

using namespace common_utils;

namespace {
// Exercises the file, database and service helpers of common_utils against a temporary directory
// per test, so results are read back from disk. The file tests compare contents and permission
// bits. The database test builds a SQLite file, closes it and hands only its path to the readers.
// The last two tests put shell stubs in front of the system commands and compare the log these
// append to with the exact command lines expected. PATH belongs to the whole process, so both
// tests put the old value back once the stubbed calls are done.
mode_t mode_of(const std::string &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so 0100640 becomes 0640. As st starts zeroed, a failed stat
  // gives 0.
  return st.st_mode & 07777;
}
}  // namespace

TEST(FileOps, BackupIntoAFolderThatDoesNotExistYetAndRestore) {
  kvtest::TempDir dir;
  std::string iface = dir / "interfaces.d/eth0";
  ::mkdir((dir / "interfaces.d").c_str(), 0755);
  kvtest::write_file(iface, "auto eth0\n", 0640);
  // The copy is named after the last path element plus the suffix, here eth0 and .bak, and the
  // missing backup folder is created on the way.
  std::string copy = backup_file(iface, ".bak", dir / "interfaces.d/backup");
  EXPECT_EQ(copy, dir / "interfaces.d/backup/eth0.bak");
  EXPECT_EQ(kvtest::read_file(copy), "auto eth0\n");
  EXPECT_EQ(mode_of(copy), 0640u);

  kvtest::write_file(iface, "changed\n", 0640);
  // Restoring finds the copy by the same suffix and folder, so both must match the backup call. It
  // uses the copy up, as the check on its absence shows.
  restore_file(iface, ".bak", dir / "interfaces.d/backup");
  EXPECT_EQ(kvtest::read_file(iface), "auto eth0\n");
  EXPECT_FALSE(kvtest::exists(copy));

  // Without a copy: nothing changes, no error.
  kvtest::write_file(iface, "kept\n");
  EXPECT_NO_THROW(restore_file(iface));
  EXPECT_EQ(kvtest::read_file(iface), "kept\n");
  // A file that is missing cannot be backed up.
  EXPECT_THROW(backup_file(dir / "absent"), FileError);
}

TEST(FileOps, ReplaceAtomicallyKeepsPermissionBits) {
  kvtest::TempDir dir;
  for (mode_t mode : {0644u, 0600u, 0755u}) {
    SCOPED_TRACE(mode);
    std::string target = dir / "resolv.conf";
    // A mode given when a file is created passes through the umask, and a file left by the last
    // round would keep its old bits, so chmod settles the mode for each round.
    kvtest::write_file(target, "old\n", mode);
    ::chmod(target.c_str(), mode);
    // The list is joined without separators, which is why each line brings its own line end.
    replace_file_atomically(std::vector<std::string>{"nameserver 1.1.1.1\n", "search corp\n"}, target);
    EXPECT_EQ(kvtest::read_file(target), "nameserver 1.1.1.1\nsearch corp\n");
    EXPECT_EQ(mode_of(target), mode);
    replace_file_atomically("text without a line end", target, dir.path());
    EXPECT_EQ(kvtest::read_file(target), "text without a line end");
    EXPECT_EQ(mode_of(target), mode);
  }
  // The target must already exist; a missing one is an error, not a request to create it.
  EXPECT_THROW(replace_file_atomically("x", dir / "missing"), FileError);
}

TEST(FileOps, JsonAndShareName) {
  kvtest::TempDir dir;
  write_json_dict_to_file({{"proxy", "on"}, {"port", 3128}}, dir / "s.json");
  EXPECT_EQ(read_json_dict_from_file(dir / "s.json")["port"], 3128);
  kvtest::write_file(dir / "bad.json", "{not json");
  EXPECT_THROW(read_json_dict_from_file(dir / "bad.json"), FileError);
  kvtest::write_file(dir / "sharename.txt", "  Company Files \n");
  EXPECT_EQ(get_sharename(dir / "sharename.txt"), "Company Files");
}

TEST(MappingDb, AuthModeAndLocalUsers) {
  kvtest::TempDir dir;
  std::string path = dir / "web_mapping.db";
  {
    // The inner scope closes this connection before the readers open the same file by path.
    Database db(path, true);
    db.exec("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT)");
    db.exec("CREATE TABLE user_mapping (uid TEXT, local_name TEXT)");
    db.exec("INSERT INTO mapping_config VALUES ('AD', 'CORP'), ('LOCAL', 'X')");
    // Local users are those whose uid starts with L in either case and goes on for at least one
    // more character: L_1 and l2 count, a bare L and D_9 do not. The last uid is bound as a
    // parameter, so its quote is stored as plain text.
    for (auto [uid, name] : {std::pair{"L_1", "alice"}, {"l2", "bob"}, {"L", "carol"}, {"D_9", "dave"},
                             {"L'; DROP TABLE user_mapping; --", "eve"}}) {
      db.exec("INSERT INTO user_mapping VALUES (?, ?)", {std::string(uid), std::string(name)});
    }
  }
  // Of the two configuration rows, the first one decides.
  EXPECT_EQ(get_auth_mode(path), "AD");
  EXPECT_EQ(get_local_users(path), (std::vector<std::string>{"alice", "bob", "eve"}));
  // A database without the table: the error is passed on.
  Database(dir / "empty.db", true);
  EXPECT_THROW(get_auth_mode(dir / "empty.db"), DbError);
}

TEST(ServicesAction, StopsAtTheFirstFailureInListOrder) {
  kvtest::TempDir dir;
  std::string log = dir / "calls.log";
  // The stub logs its arguments and then fails with 5 if the second one, the service name, is
  // "broken".
  kvtest::write_file(dir / "systemctl",
                     "#!/bin/sh\necho \"$*\" >> " + log + "\n[ \"$2\" = broken ] && exit 5\nexit 0\n", 0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  EXPECT_THROW(services_action({"kalvor", "broken", "winbind"}, "stop"), CommandError);
  services_action({"smbd"}, "restart");
  ::setenv("PATH", old_path.c_str(), 1);
  // winbind is absent, because the failure of "broken" ended that call before its turn.
  EXPECT_EQ(kvtest::read_file(log), "stop kalvor\nstop broken\nrestart smbd\n");
}

// Host name and network: the real ping on the sandbox's own loopback, recording stubs for what
// cannot act here (hostnamectl without its daemon, ifup/ifdown without a real interface).
TEST(ApplianceOps, HostNameNetworkAndPing) {
  ASSERT_TRUE(kvtest::in_sandbox());
  kvtest::TempDir dir;
  std::string log = dir / "calls.log";
  // One script serves all three commands: the base name of $0 tells them apart in the log, and
  // fail0 as first argument makes it fail.
  std::string stub = "#!/bin/sh\necho \"$(basename $0) $*\" >> " + log + "\n[ \"$1\" = fail0 ] && exit 1\nexit 0\n";
  kvtest::write_file(dir / "hostnamectl", stub, 0755);
  // The bind mount covers the system path itself, so the stub answers even a call by full path. It
  // is also why the test insists on the sandbox.
  ASSERT_EQ(kvtest::run({"mount", "--bind", dir / "hostnamectl", "/usr/bin/hostnamectl"}), 0);
  for (const char *name : {"ifdown", "ifup"}) kvtest::write_file(dir / name, stub, 0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);

  set_hostname("fs-01");
  restart_network("eth0");
  EXPECT_THROW(restart_network("fail0"), CommandError);
  ::setenv("PATH", old_path.c_str(), 1);
  kvtest::run({"umount", "/usr/bin/hostnamectl"});
  // There is no "ifup fail0": when taking the interface down fails, bringing it up is not tried.
  EXPECT_EQ(kvtest::read_file(log), "hostnamectl --transient --static set-hostname fs-01\nifdown eth0\nifup eth0\nifdown fail0\n");

  EXPECT_TRUE(ping_url("127.0.0.1"));
  // The .invalid domain is reserved and does not resolve.
  EXPECT_FALSE(ping_url("host.invalid"));
  // A name that would be read as an option never reaches the command.
  EXPECT_FALSE(ping_url("-f"));
  EXPECT_THROW(set_hostname("--help"), CommandError);
  EXPECT_THROW(services_action({"-H"}, "stop"), CommandError);
}
