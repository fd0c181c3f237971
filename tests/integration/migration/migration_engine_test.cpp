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

#include "settings_migration.hpp"

TEST(ProxySettings, TheAssignmentMustOpenTheContent) {
  struct Case {
    const char *name, *content, *server, *port, *user, *passwd;
  } cases[] = {
      {"short form", "http_proxy=http://10.0.0.5:3128\nPATH=/bin\n", "10.0.0.5", "3128", "", ""},
      {"an at sign in the password leaves no valid server", "  HTTP_PROXY = https://bob:s3cr@t@proxy.example:8080", "", "", "", ""},
      {"credentials", "http_proxy=http://bob:pa%3Ass@proxy.example:8080/\n", "proxy.example", "8080", "bob",
       "pa%3Ass"},
      {"proxy on the second line", "PATH=/bin\nhttp_proxy=http://10.0.0.5:3128\n", "", "", "", ""},
      {"server that would end the quoted apt value", "http_proxy=http://a\";x:3128\n", "", "", "", ""},
      {"port out of range", "http_proxy=http://10.0.0.5:65536\n", "", "", "", ""},
      {"blank in a credential", "http_proxy=http://bob:a b@10.0.0.5:3128\n", "10.0.0.5", "3128", "", ""},
      {"no part crosses a line end", "http_proxy=http://bob\n:x@10.0.0.5:3128\n", "", "", "", ""},
  };
  for (const auto &c : cases) {
    auto s = parse_proxy_settings(c.content);
    EXPECT_EQ(s.size(), 4u) << c.name;
    EXPECT_EQ(s["proxy_server"], c.server) << c.name;
    EXPECT_EQ(s["proxy_port"], c.port) << c.name;
    EXPECT_EQ(s["proxy_username"], c.user) << c.name;
    EXPECT_EQ(s["proxy_passwd"], c.passwd) << c.name;
  }
}

TEST(ProxySettings, CredentialsOnlyInTheAuthEntry) {
  auto s = parse_proxy_settings("http_proxy=http://bob:pw9@proxy.example:8080\n");
  EXPECT_EQ(apt_proxy_lines(s),
            "Acquire::http::Proxy \"http://proxy.example:8080/\";\nAcquire::https::Proxy \"http://proxy.example:8080/\";");
  EXPECT_EQ(apt_auth_text(s), "machine proxy.example:8080\nlogin bob\npassword pw9\n");
  EXPECT_EQ(apt_auth_text(parse_proxy_settings("http_proxy=http://10.0.0.5:3128")), "");
}

TEST(OrchestratorSettings, MigratedValuesForExistingKeysOnlyInTheirOrder) {
  auto current = nlohmann::ordered_json::parse(R"({"z": 1, "a": {"x": 1}, "m": "keep"})");
  auto migrated = nlohmann::ordered_json::parse(R"({"a": [2], "extra": true, "z": null})");
  EXPECT_EQ(merged_orchestrator_settings(current, migrated).dump(), R"({"z":null,"a":[2],"m":"keep"})");
  EXPECT_THROW(merged_orchestrator_settings(current, nlohmann::ordered_json::array()), MigrationError);
}
