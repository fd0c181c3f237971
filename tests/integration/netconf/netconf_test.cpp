// The network writers on the appliance's fixed paths inside the sandbox (/etc is an overlay), in
// the test's own network namespace: eth0 is one end of a veth pair whose peer, in a second
// namespace, holds the domain controllers' addresses and answers DNS (dnsmasq). ping and nslookup
// run for real against it. What cannot act here (ifup/ifdown, ntpdate, systemctl) is a recording
// stub at its fixed path; a command listed in /run/kvstub/fail fails.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netconf.hpp"
#include "test_env.hpp"
#include "tool_log.hpp"

using namespace common_migration;

namespace {

const std::string kStubDir = "/run/kvstub";
const std::string kCalls = kStubDir + "/calls";
const std::string kFail = kStubDir + "/fail";
const std::string kDc1 = "198.51.100.10", kDc2 = "198.51.100.11", kUnroutable = "203.0.113.7";

const char *const kStub = R"SH(#!/bin/sh
name=${0##*/}
line="$name"
for a in "$@"; do line="$line $a"; done
echo "$line" >> /run/kvstub/calls
input=$(cat)
[ -z "$input" ] || printf 'stdin: %s\n' "$input" >> /run/kvstub/calls
if [ -f /run/kvstub/fail ] && grep -qxF -- "$line" /run/kvstub/fail; then
  echo "$name: failed (stub)" >&2
  exit 1
fi
exit 0
)SH";

void sh(const std::string &command) { ASSERT_EQ(kvtest::run({"sh", "-ec", command}), 0) << command; }

mode_t mode_of(const std::string &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> calls() {
  std::vector<std::string> out;
  std::string text = kvtest::read_file(kCalls);
  for (size_t s = 0, e; s < text.size(); s = e + 1) {
    e = text.find('\n', s);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(s, e - s));
  }
  return out;
}

class Netconf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kvtest::in_sandbox());
    sh("ip netns add kvpeer\n"
       "ip link add eth0 type veth peer name eth0p\n"
       "ip link set eth0p netns kvpeer\n"
       "ip addr add 198.51.100.20/24 dev eth0 && ip link set eth0 up\n"
       "ip -n kvpeer addr add 198.51.100.10/24 dev eth0p && ip -n kvpeer addr add 198.51.100.11/24 dev eth0p\n"
       "ip -n kvpeer link set eth0p up && ip -n kvpeer link set lo up\n"
       // Daemonises once its socket is bound; dies with the sandbox's PID namespace.
       "ip netns exec kvpeer dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces "
       "--listen-address=198.51.100.10 --host-record=dc1.corp.example,198.51.100.10 "
       "--host-record=dc2.corp.example,198.51.100.11 --pid-file=/run/kvpeer-dnsmasq.pid --user=root");
    ::mkdir(kStubDir.c_str(), 0755);
    for (const char *name : {"ifup", "ifdown", "ntpdate"}) kvtest::write_file(std::string("/usr/sbin/") + name, kStub, 0755);
    kvtest::write_file(kStubDir + "/systemctl", kStub, 0755);
    ASSERT_EQ(::mount((kStubDir + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
  }

  void SetUp() override {
    ::unlink(kCalls.c_str());
    ::unlink(kFail.c_str());
    kvtest::write_file(kCalls, "");
    common_utils::setup_tool_logging(log_dir_ / "tool.log");
  }

  std::string log() { return kvtest::read_file(log_dir_ / "tool.log"); }
  void fail(const std::string &command) { kvtest::write_file(kFail, command + "\n"); }

  kvtest::TempDir log_dir_;
};

}  // namespace

TEST_F(Netconf, StaticAddressOfTheOlderAppliance) {
  kvtest::TempDir migration;
  sh("mkdir -p /etc/network/interfaces.d && rm -rf /etc/network/interfaces.d/backup");
  kvtest::write_file(kInterfaceFile, "auto eth0\niface eth0 inet dhcp\n", 0644);
  kvtest::write_file(migration / "ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=198.51.100.20\n"
                                               "NETMASK=255.255.255.0\nGATEWAY=198.51.100.10\n");
  setup_static_ip(migration.path());
  EXPECT_EQ(kvtest::read_file(kInterfaceFile),
            "auto eth0\niface eth0 inet static\n\taddress 198.51.100.20\n\tnetmask 255.255.255.0\n\tgateway 198.51.100.10");
  EXPECT_EQ(mode_of(kInterfaceFile), 0755u);
  EXPECT_EQ(kvtest::read_file("/etc/network/interfaces.d/backup/eth0.bak"), "auto eth0\niface eth0 inet dhcp\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"ifdown eth0", "ifup eth0", "systemctl restart winbind", "systemctl restart smbd"}));
  EXPECT_NE(log().find("Successfully pinged: 198.51.100.10"), std::string::npos) << log();

  // A gateway that does not answer is only logged.
  kvtest::write_file(migration / "ifcfg-eth0", "BOOTPROTO=static\nIPADDR=198.51.100.20\nNETMASK=24\nGATEWAY=" + kUnroutable + "\n");
  setup_static_ip(migration.path());
  EXPECT_NE(log().find("Static ip was applied, but cannot ping " + kUnroutable), std::string::npos) << log();

  // A failed restart fails the step.
  SetUp();
  fail("ifup eth0");
  EXPECT_THROW(setup_static_ip(migration.path()), std::exception);
  EXPECT_NE(log().find("Failed to restart network"), std::string::npos) << log();

  // DHCP, no file, or an address that would add a stanza: the interface is left alone.
  const std::string before = kvtest::read_file(kInterfaceFile);
  SetUp();
  kvtest::write_file(migration / "ifcfg-eth0", "BOOTPROTO=dhcp\n");
  setup_static_ip(migration.path());
  EXPECT_NE(log().find("Have non static ip, don't migrate network configuration"), std::string::npos);
  kvtest::write_file(migration / "ifcfg-eth0", "BOOTPROTO=static\nIPADDR=198.51.100.20\tup reboot\nNETMASK=24\nGATEWAY=198.51.100.10\n");
  EXPECT_THROW(setup_static_ip(migration.path()), NetconfError);
  ::unlink((migration / "ifcfg-eth0").c_str());
  setup_static_ip(migration.path());
  EXPECT_NE(log().find("Network config doesn't exists"), std::string::npos);
  EXPECT_EQ(kvtest::read_file(kInterfaceFile), before);
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(Netconf, ResolverThenTimeServersValidatedAgainstTheControllers) {
  const std::string resolv = "# from DHCP\nsearch old.example\nnameserver 192.0.2.53\n"
                             "nameserver 192.0.2.1  # added by Dravolen (AD)\noptions edns0\n";
  kvtest::write_file(kResolvConf, resolv, 0644);
  std::set<std::string> backed_up;
  EXPECT_TRUE(add_ad_controllers_as_dns_servers({kDc1}, "CORP.EXAMPLE", &backed_up).success);
  const std::string expected = "search CORP.EXAMPLE\nnameserver 198.51.100.10  # added by Dravolen (AD)\nnameserver 192.0.2.53\n";
  EXPECT_EQ(kvtest::read_file(kResolvConf), expected);
  EXPECT_EQ(kvtest::read_file("/etc/resolv.conf.shadow"), expected);
  EXPECT_EQ(kvtest::read_file("/etc/resolv.conf.bak"), resolv);
  WriteResult again = add_ad_controllers_as_dns_servers({kDc1}, "CORP.EXAMPLE", &backed_up);
  EXPECT_EQ(again.message, "New AD server(s) already added as DNS servers");

  // The resolver now asks the controller, which names both addresses.
  EXPECT_TRUE(validate_ntp_server(kDc1)) << log();
  EXPECT_EQ(calls(), std::vector<std::string>{"ntpdate -d " + kDc1});

  // dc2 answers ping and DNS but serves no time; it is written all the same.
  const std::string ntp = "driftfile /var/lib/ntp/ntp.drift\npool 0.debian.pool.ntp.org iburst\nserver 192.0.2.123 iburst\n";
  kvtest::write_file(kNtpConf, ntp);
  fail("ntpdate -d " + kDc2);
  WriteResult r = add_ad_controllers_as_ntp_servers({kDc1, kDc2});
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(kvtest::read_file(kNtpConf),
            "driftfile /var/lib/ntp/ntp.drift\npool 0.debian.pool.ntp.org iburst\n"
            "server 198.51.100.10  # added by Dravolen (AD)\nserver 198.51.100.11  # added by Dravolen (AD)\n"
            "server 192.0.2.123 iburst\n");
  EXPECT_NE(log().find("Failed to validate ntp server 198.51.100.11, error: ntpdate failed"), std::string::npos) << log();

  // An unreachable preferred controller fails the step and leaves ntp.conf alone.
  kvtest::write_file(kNtpConf, ntp);
  EXPECT_THROW(add_ad_controllers_as_ntp_servers({kUnroutable, kDc1}), NetconfError);
  EXPECT_EQ(kvtest::read_file(kNtpConf), ntp);
  EXPECT_NE(log().find("Preferred AD NTP Server (203.0.113.7) is not reachable"), std::string::npos) << log();
}

TEST_F(Netconf, ClockDhclientAndHosts) {
  ::unlink(kNetworkSettings);
  set_up_ntp_time("default");
  sh("mkdir -p /etc/kalvor");
  kvtest::write_file(kNetworkSettings, "[ntp]\ndefault_server = ntp.corp.example\n");
  set_up_ntp_time("default");
  set_up_ntp_time(kDc1);
  fail("ntpdate -u " + kDc2);
  EXPECT_THROW(set_up_ntp_time(kDc2), NetconfError);
  EXPECT_EQ(calls(), (std::vector<std::string>{"ntpdate -u pool.ntp.org", "ntpdate -u ntp.corp.example",
                                               "ntpdate -u " + kDc1, "ntpdate -u " + kDc2}));

  // dhclient.conf is appended once and networking restarted once; a failed restart is only logged.
  SetUp();
  sh("mkdir -p /etc/dhcp");
  const std::string dhclient = "option rfc3442-classless-static-routes code 121 = array of unsigned integer 8;\nrequest subnet-mask;";
  kvtest::write_file(kDhclientConf, dhclient);
  modify_dhclient_conf({kDc1, kDc2}, "corp.example");
  modify_dhclient_conf({kDc1, kDc2}, "corp.example");
  EXPECT_EQ(kvtest::read_file(kDhclientConf),
            dhclient + "\nsupersede domain-name \"corp.example\";\nprepend domain-name-servers 198.51.100.10, 198.51.100.11;\n");
  EXPECT_EQ(kvtest::read_file("/etc/dhcp/dhclient.conf.local"), dhclient);
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl restart networking.service"});
  fail("systemctl restart networking.service");
  EXPECT_NO_THROW(modify_dhclient_conf({kDc1}, "other.example"));
  EXPECT_NE(log().find("Failed to add entry to dhclient.conf error:"), std::string::npos) << log();

  // The host entries, added, then rewritten for the new domain in place of the old ones.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h = host;
  auto lower = [](std::string s) { for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); return s; };
  auto upper = [](std::string s) { for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return s; };
  kvtest::write_file(kHostsFile, "127.0.0.1\tlocalhost\n", 0644);
  set_hostname_entry_in_etc_hosts("old.example");
  set_hostname_entry_in_etc_hosts("corp.example");
  const std::string line = "127.0.0.1 " + h + ".corp.example " + h + "\t# DRAVOLEN DO NOT REMOVE\n";
  EXPECT_EQ(kvtest::read_file(kHostsFile), "127.0.0.1\tlocalhost\n" + upper(line) + lower(line));
  EXPECT_EQ(mode_of(kHostsFile), 0644u);
  EXPECT_NE(log().find("previous custom entry found"), std::string::npos);
}
