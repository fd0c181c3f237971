// Writers of the appliance's network identity during a migration: the primary interface file,
// the DHCP client's domain settings, the resolver, the host entries and the time servers.
//
// The resolver and ntp.conf keep the system's own lines apart from the administrator's by a
// marker at the end of each line it adds, so a later run finds, replaces or drops exactly those.
// Every file is replaced atomically (with its permission bits and owner): Samba, the resolver and
// ntpd read them while they run. Names and addresses that end up in a file or an argument list
// are checked first, so that none can add a line, a stanza or an option.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace common_migration {

inline constexpr const char *kAdMarker = " # added by Dravolen (AD)";
inline constexpr const char *kCustomMarker = " # added by Dravolen";
inline constexpr const char *kHostsMarker = "# DRAVOLEN DO NOT REMOVE";

inline constexpr const char *kInterface = "eth0";
inline constexpr const char *kInterfaceFile = "/etc/network/interfaces.d/eth0";
inline constexpr const char *kInterfaceBackupDir = "/etc/network/interfaces.d/backup";
inline constexpr const char *kDhclientConf = "/etc/dhcp/dhclient.conf";
inline constexpr const char *kResolvConf = "/etc/resolv.conf";
inline constexpr const char *kHostsFile = "/etc/hosts";
inline constexpr const char *kNtpConf = "/etc/ntp.conf";
// Holds [ntp] default_server, the host that the address "default" stands for.
inline constexpr const char *kNetworkSettings = "/etc/kalvor/network.conf";
inline constexpr const char *kDefaultNtpServer = "pool.ntp.org";

// A step that cannot go on (the migration stops on it).
class NetconfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a writer gives back: success and a message.
struct WriteResult {
  bool success;
  std::string message;
};

// Checks of outside text before it is written or passed to a command.
bool is_host_or_address(const std::string &s);  // a host name or an IPv4/IPv6 address
bool is_domain_name(const std::string &s);
bool is_ip_address(const std::string &s);

// ---- Primary interface ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// KEY=VALUE lines, each with exactly one "=", key and value stripped (quotes stay).
std::map<std::string, std::string> parse_ifcfg(const std::string &text);
// "auto eth0", "iface eth0 inet <mode>", then a tab-indented "name value" line per setting;
// no newline after the last one. Throws NetconfError for a value that is not one word.
std::string interface_file_text(const Pairs &settings, const std::string &mode);
void write_network_interface_settings(const Pairs &settings, const std::string &mode,
                                      const std::string &path = kInterfaceFile);
// address, netmask and gateway for a static address; nullopt when the older appliance used
// DHCP. Throws NetconfError when they are not addresses (a quoted value included).
std::optional<Pairs> static_address_settings(const std::map<std::string, std::string> &ifcfg);
// Applies the older appliance's static address from <migration_dir>/ifcfg-eth0, restarts the
// interface and the Samba services. Throws when the file is malformed or the restart fails.
void setup_static_ip(const std::string &migration_dir, const std::string &path = kInterfaceFile,
                     const std::string &backup_dir = kInterfaceBackupDir);

// ---- DHCP client ----

// The file with the domain and the name servers added; nullopt when it already ends with them.
std::optional<std::string> dhclient_conf_text(const std::string &old, const std::vector<std::string> &controllers,
                                              const std::string &domain);
// Never throws: a failure is logged.
void modify_dhclient_conf(const std::vector<std::string> &controllers, const std::string &domain,
                          const std::string &path = kDhclientConf);

// ---- Resolver ----

struct DnsConfig {
  std::string search;
  std::vector<std::string> ad, custom;
};
// One kind of change at a time.
struct ServerChange {
  std::optional<std::string> ad_domain;
  std::optional<std::vector<std::string>> ad_servers;
  std::optional<std::vector<std::string>> custom_servers;
  bool clear_ad = false;
  bool clear_custom = false;
};

DnsConfig parse_dns_config_text(const std::string &text);
DnsConfig parse_dns_config(const std::string &path = kResolvConf);
// The new file's lines, or the message saying why nothing changes. Throws NetconfError for a
// server or domain that is not a plain name or address.
std::variant<std::string, std::vector<std::string>> dns_config_lines(const DnsConfig &config, const ServerChange &change);
WriteResult write_dns_config(const DnsConfig &config, const ServerChange &change,
                             std::set<std::string> *backed_up = nullptr, const std::string &path = kResolvConf);
WriteResult add_ad_controllers_as_dns_servers(const std::vector<std::string> &controllers, const std::string &domain,
                                              std::set<std::string> *backed_up = nullptr,
                                              const std::string &path = kResolvConf);

// ---- Host entries ----

// The new hosts text for `hostname`.`domain`; `log` gets the messages of the step.
std::string hosts_text(const std::string &old, const std::string &hostname, const std::string &domain,
                       std::vector<std::string> &log);
void set_hostname_entry_in_etc_hosts(const std::string &domain, const std::string &path = kHostsFile,
                                     std::optional<std::string> hostname = std::nullopt);

// ---- Time servers ----

struct NtpConfig {
  std::vector<std::string> ad, custom;
  std::vector<std::string> default_lines;  // other server lines, whole
  std::vector<std::string> content;        // every line that is not a server line
};

NtpConfig parse_ntp_config_text(const std::string &text);
NtpConfig parse_ntp_config(const std::string &path = kNtpConf);
// As for the resolver: the lines, or the message saying why nothing changes.
std::variant<std::string, std::vector<std::string>> ntp_config_lines(const NtpConfig &config, const ServerChange &change);
WriteResult write_ntp_config(const NtpConfig &config, const std::string &path, const ServerChange &change,
                             std::set<std::string> *backed_up = nullptr);

// ping, nslookup and ntpdate -d must all answer.
bool validate_ntp_server(const std::string &server);
using ServerCheck = std::function<bool(const std::string &)>;
// Throws NetconfError when the first (preferred) controller cannot be validated.
WriteResult add_ad_controllers_as_ntp_servers(const std::vector<std::string> &controllers,
                                              const std::string &path = kNtpConf,
                                              const ServerCheck &check = validate_ntp_server);
// "default" stands for the configured public pool host.
std::string ntp_server_for(const std::string &address, const std::string &settings_path = kNetworkSettings);
// ntpdate -u <server>; throws NetconfError on failure.
void set_up_ntp_time(const std::string &address, const std::string &settings_path = kNetworkSettings);

}  // namespace common_migration
