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

TEST(JoinInfo, NamesAndControllerFromTheMappingValues) {
  struct Case {
    const char *name, *admin, *url, *user, *realm, *dc;
  } cases[] = {
      {"user and realm", "admin@corp.example", "ldap://10.1.2.3:389", "admin", "CORP.EXAMPLE", "10.1.2.3"},
      {"ldaps with a port", "admin@corp.example", "ldaps://dc1.corp.example:636", "admin", "CORP.EXAMPLE",
       "dc1.corp.example"},
      {"no at sign", "administrator", "ldap://dc_1.example", "administrator", "ADMINISTRATOR", "dc_1.example"},
      {"first at for the user, last for the realm", "a@b@sub.corp.example", "LDAP://x ldapgc://gc-1.corp.example/",
       "a", "SUB.CORP.EXAMPLE", "gc-1.corp.example"},
  };
  for (const auto &c : cases) {
    auto info = join_info_from(c.admin, "CORP", c.url);
    EXPECT_EQ(info.username, c.user) << c.name;
    EXPECT_EQ(info.domain, c.realm) << c.name;
    EXPECT_EQ(info.dc_ips, std::vector<std::string>{c.dc}) << c.name;
    EXPECT_EQ(info.workgroup, "CORP") << c.name;
  }
}

TEST(JoinInfo, RefusesWhatCouldChangeAFileOrACommand) {
  struct Case {
    const char *name, *admin, *workgroup, *url, *message;
  } cases[] = {
      {"no controller", "admin@corp.example", "CORP", "http://dc1", "Failed to get domain controller address"},
      {"empty url", "admin@corp.example", "CORP", "", "Failed to get domain controller address"},
      {"user read as an option", "-Uother@corp.example", "CORP", "ldap://dc1", nullptr},
      {"password after % in net -U", "admin%guess@corp.example", "CORP", "ldap://dc1", nullptr},
      {"line end in the realm", "admin@corp.example\n[x]", "CORP", "ldap://dc1", nullptr},
      {"blank in the realm", "admin@corp example", "CORP", "ldap://dc1", nullptr},
      {"line end in the workgroup", "admin@corp.example", "CORP\nsecurity = user", "ldap://dc1", nullptr},
      {"section in the workgroup", "admin@corp.example", "[CORP]", "ldap://dc1", nullptr},
      {"empty workgroup", "admin@corp.example", "", "ldap://dc1", nullptr},
      {"controller read as an option", "admin@corp.example", "CORP", "ldap://-dc1", nullptr},
  };
  for (const auto &c : cases) {
    try {
      join_info_from(c.admin, c.workgroup, c.url);
      ADD_FAILURE() << c.name;
    } catch (const MigrationError &e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
  }
}

TEST(LookupDc, FirstNameLineWithItsFinalDot) {
  const std::string out =
      "Server:\t\t198.51.100.10\nAddress:\t198.51.100.10#53\n\n"
      "10.100.51.198.in-addr.arpa\tname = dc1.corp.example.\n"
      "10.100.51.198.in-addr.arpa\tname = other.corp.example.\n";
  EXPECT_EQ(dc_name_from_nslookup(out), "dc1.corp.example");
  EXPECT_EQ(dc_name_from_nslookup("** server can't find 10.100.51.198.in-addr.arpa: NXDOMAIN\n"), std::nullopt);
  EXPECT_EQ(dc_name_from_nslookup("x\tname = dc1.corp.example\n"), std::nullopt);  // no final dot
  EXPECT_EQ(dc_name_from_nslookup("x\tname = -o.evil.\n"), "-o.evil");  // refused later by lookup_dc
}

TEST(Nsswitch, PasswdGroupAndShadowLinesOnly) {
  const std::string in =
      "# passwd: files\npasswd:         files systemd\ngroup:          files systemd\n"
      "shadow:         files\ngshadow:        files\nhosts:          files dns\nnetgroup:       nis";
  EXPECT_EQ(nsswitch_text(in),
            "# passwd: files\npasswd:\t\tcompat winbind\ngroup:\t\tcompat winbind\nshadow:\t\tcompat\n"
            "gshadow:        files\nhosts:          files dns\nnetgroup:       nis");
}

TEST(Kerberos, TheEightLines) {
  EXPECT_EQ(krb5_conf_text("CORP.EXAMPLE", "dc1.corp.example"),
            "[libdefaults]\n"
            "    default_realm = CORP.EXAMPLE\n"
            "[realms]\n"
            "    CORP.EXAMPLE = {\n"
            "        kdc = dc1.corp.example\n"
            "    }\n"
            "[domain_realms]\n"
            "    .kerberos.server = CORP.EXAMPLE\n");
}

TEST(AdSmbParameters, OrderOfThePairs) {
  EXPECT_EQ(ad_smb_parameters_argv("CORP", "CORP.EXAMPLE", "dc1.corp.example"),
            (std::vector<std::string>{kSmbconftool, "-s", "global", "-p", "workgroup=CORP", "-p",
                                      "realm=CORP.EXAMPLE", "-p", "password server=dc1.corp.example", "-p",
                                      "idmap config * : range=35000-1000000", "-p", "kerberos method=secrets only",
                                      "-p", "security=ads", "-p", "winbind use default domain=false", "-p",
                                      "winbind offline logon=true", "-p", "idmap config * : backend=tdb"}));
}
