#include <gtest/gtest.h>

#include "migration.hpp"

using namespace common_migration;

TEST(ShareName, OnlyHeaderLinesStartingWithTheOldNameChange) {
  const std::string in = "[global]\n  comment = [ZRT] stays\n[ZRT] ; tail\n [ZRT]\n[ZRT]";
  EXPECT_EQ(share_name_text(in, "Data & $1 \\n"),
            "[global]\n  comment = [ZRT] stays\n[Data & $1 \\n] ; tail\n [ZRT]\n[Data & $1 \\n]");
}

TEST(ShareName, NamesThatWouldBreakTheHeaderAreRefused) {
  for (const std::string bad : {"", "a]\n[global", "a\nb", "x]y", "[x"})
    EXPECT_THROW(share_name_text("[ZRT]\n", bad), MigrationError) << bad;
}

TEST(CarriedKeys, FirstMigratedLineReplacesEveryMatchingLineLiterally) {
  const std::string current =
      "[global]\n\tadmin users = root\n\tkalvor:enable audit = no\n[s]\n  admin users = x\n";
  const std::string migrated =
      "[global]\n    admin users = @\"DOM\\admins\" $(reboot) \\1\n  kalvor:enable audit = yes\n"
      "admin users = second\n";
  EXPECT_EQ(carried_key_lines_text(current, migrated, "/m/smb.conf"),
            "[global]\n    admin users = @\"DOM\\admins\" $(reboot) \\1\n  kalvor:enable audit = yes\n[s]\n"
            "    admin users = @\"DOM\\admins\" $(reboot) \\1\n");
}

TEST(CarriedKeys, AMissingKeyNamesKeyAndFile) {
  struct Case {
    const char *migrated, *message;
  } cases[] = {
      {"[global]\n kalvor:enable audit = yes\n", "Couldn't find key admin users in /m/smb.conf"},
      {"[global]\n admin users = a\n", "Couldn't find key kalvor:enable audit in /m/smb.conf"},
  };
  for (const auto &c : cases) {
    try {
      carried_key_lines_text("[global]\n", c.migrated, "/m/smb.conf");
      ADD_FAILURE() << c.migrated;
    } catch (const MigrationError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HostdConfig, OnlyTheReadOnlyControllerFlagIsTaken) {
  const std::string local = "[host]\nname = new\nis_read_only_domain_controller = False\n\n[other]\na = 1\n";
  const std::string migrated = "[host]\nname = old\nis_read_only_domain_controller = True\n";
  EXPECT_EQ(hostd_config_text(local, migrated),
            "[host]\nname = new\nis_read_only_domain_controller = True\n\n[other]\na = 1\n\n");
  EXPECT_THROW(hostd_config_text(local, "[host]\nname = old\n"), MigrationError);
  EXPECT_THROW(hostd_config_text("[other]\na = 1\n", migrated), MigrationError);
}
