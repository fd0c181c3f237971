/*
 * Rewrites the interface, DHCP client, resolver, hosts and NTP files so that this appliance takes
 * on an older one's static address or its domain's servers. Functions that only turn old text into
 * new text or lines are kept apart from the writers that read a file, replace it and, for the
 * interface and DHCP client, restart services. Resolver and NTP changes are parsed into a config,
 * combined with a ServerChange and passed through write_planned, which turns a refused change or a
 * failed write into a WriteResult. Calls share no state but the files, so a rerun recognises
 * earlier work by the text it finds there.
 */
#include "netconf.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "appliance_ops.hpp"
#include "command_runner.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"
#include "tool_log.hpp"

namespace common_migration {

namespace fs = std::filesystem;
using common_utils::printable;
using common_utils::strip;

namespace {

// Lines without their line ends; a final line end does not start another line.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Testing `start` against the size is what drops the empty piece after a final line end: "a\n"
  // gives one line, while "a\n\nb" gives "a", "" and "b". Empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line end runs to the end of the text; `start` then passes the size and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string> &items, const char *sep = ", ") {
  return fmt::format("{}", fmt::join(items, sep));
}

// For log messages about names that may not have been checked yet: each one goes through printable
// before they are joined.
std::string shown(const std::vector<std::string> &items) {
  std::vector<std::string> p;
  for (const auto &i : items) p.push_back(printable(i, 256));
  return joined(p);
}

// True for an empty string, so callers that need a value test for that themselves. The cast is
// needed because isalnum is undefined for negative char values, and the '\0' test because strchr
// would match the terminator of `extra` and let a NUL byte through.
bool all_chars(const std::string &s, const char *extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr(extra, c) != nullptr);
  });
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Stops at the first bad entry, before the caller has written anything. An empty list passes, so a
// caller that needs at least one server must test for it.
void check_servers(const std::vector<std::string> &servers) {
  for (const auto &s : servers) {
    if (!is_host_or_address(s)) throw NetconfError("Invalid server address '" + printable(s) + "'");
  }
}

void create_if_missing(const std::string &path) {
  if (common_utils::path_exists(path)) return;
  fs::create_directories(fs::path(path).parent_path());
  // Mode "x" makes the open fail if the file appeared after the check above, so another process's
  // new file is not truncated.
  FILE *f = std::fopen(path.c_str(), "wx");
  if (!f) throw NetconfError("Cannot create " + path);
  std::fclose(f);
}

// Writes the lines in place of `path` (created when missing): copies it to <path>.bak first
// when the caller keeps a set of backed-up files.
WriteResult replace_with_lines(const std::vector<std::string> &lines, const std::string &path,
                               std::set<std::string> *backed_up) {
  // Done before the file is created or replaced, so the copy holds the content from before this
  // write. The path enters the set only once the copy succeeded; a failed copy is a warning and
  // the write still goes on.
  if (backed_up) {
    try {
      common_utils::backup_file(path);
      backed_up->insert(path);
    } catch (const std::exception &e) {
      spdlog::warn("Could not back up the file {}: {}", path, e.what());
    }
  }
  // Failures become a result here instead of an exception, so the caller has to look at `success`.
  try {
    create_if_missing(path);
    common_utils::replace_file_atomically(lines, path);
  } catch (const std::exception &e) {
    std::string message = fmt::format("Could not replace {} atomically", path);
    spdlog::error("{}: {}", message, e.what());
    return {false, message};
  }
  return {true, ""};
}

}  // namespace

bool is_ip_address(const std::string &s) {
  // Sized for IPv6, the larger of the two forms inet_pton writes here. It returns 1 only for a
  // valid address; 0 and -1 both count as no match.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_host_or_address(const std::string &s) {
  // Tried first because an IPv6 address holds colons, which the host name test below refuses.
  if (is_ip_address(s)) return true;
  // A leading "-" would read as an option of ping, nslookup or ntpdate.
  return !s.empty() && s.size() <= 253 && std::isalnum(static_cast<unsigned char>(s[0])) && all_chars(s, ".-_");
}

// The letters, digits, ".", "-" and "_" allowed here keep out quotes, semicolons and blanks, which
// dhclient_conf_text relies on when it puts the domain between quotes.
bool is_domain_name(const std::string &s) {
  return !s.empty() && s.size() <= 253 && std::isalnum(static_cast<unsigned char>(s[0])) && all_chars(s, ".-_");
}

// ---- Primary interface ----

std::map<std::string, std::string> parse_ifcfg(const std::string &text) {
  std::map<std::string, std::string> values;
  for (const std::string &line : split_lines(text)) {
    // Blank lines and comments without "=" are refused as well, and so is a value that itself
    // contains "=". One such line fails the whole file instead of being skipped.
    if (std::count(line.begin(), line.end(), '=') != 1) {
      throw NetconfError("Invalid line in ifcfg-eth0: '" + printable(line) + "'");
    }
    size_t eq = line.find('=');
    // A key given twice keeps its last value.
    values[strip(line.substr(0, eq))] = strip(line.substr(eq + 1));
  }
  return values;
}

std::string interface_file_text(const Pairs &settings, const std::string &mode) {
  // ifupdown reads a word per field; a blank, "#" or a line end would add options or stanzas
  // (such as an "up" command run by a shell).
  auto word = [](const std::string &s) {
    if (s.empty() || s[0] == '#' || !all_chars(s, ".:-_/")) {
      throw NetconfError("Invalid interface setting '" + printable(s) + "'");
    }
    return s;
  };
  // The mode and the setting names pass the same check as the values. With mode "static" and a
  // netmask of 24 the text is "auto eth0", "iface eth0 inet static", then "netmask 24" after a
  // tab.
  std::string text = "auto " + std::string(kInterface) + "\niface " + kInterface + " inet " + word(mode);
  for (const auto &[name, value] : settings) text += "\n\t" + word(name) + " " + word(value);
  return text;
}

void write_network_interface_settings(const Pairs &settings, const std::string &mode, const std::string &path) {
  // Built before the file is touched, so a refused setting leaves the old file in place and
  // creates no new one.
  std::string text = interface_file_text(settings, mode);
  create_if_missing(path);
  common_utils::replace_file_atomically(text, path);
}

std::optional<Pairs> static_address_settings(const std::map<std::string, std::string> &ifcfg) {
  // A missing key reads as an empty string, which then fails the address checks like any malformed
  // value.
  auto value = [&](const char *key) {
    auto it = ifcfg.find(key);
    return it == ifcfg.end() ? std::string() : it->second;
  };
  // An exact comparison: a missing BOOTPROTO, other letter case or a quoted value all count as not
  // static, and the addresses are then not looked at.
  if (value("BOOTPROTO") != "static") return std::nullopt;
  const std::string address = value("IPADDR"), netmask = value("NETMASK"), gateway = value("GATEWAY");
  bool prefix = !netmask.empty() && netmask.size() <= 3 &&
                std::all_of(netmask.begin(), netmask.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                std::stoi(netmask) <= 128;
  if (!is_ip_address(address) || !is_ip_address(gateway) || !(is_ip_address(netmask) || prefix)) {
    throw NetconfError(fmt::format("Invalid static address: IPADDR '{}', NETMASK '{}', GATEWAY '{}'", printable(address),
                                   printable(netmask), printable(gateway)));
  }
  // The gateway has to stay last: setup_static_ip takes it from the back of the list.
  return Pairs{{"address", address}, {"netmask", netmask}, {"gateway", gateway}};
}

void setup_static_ip(const std::string &migration_dir, const std::string &path, const std::string &backup_dir) {
  const std::string ifcfg = migration_dir + "/ifcfg-eth0";
  if (!common_utils::path_exists(ifcfg)) {
    spdlog::info("Network config doesn't exists");
    return;
  }
  // Parsing and checking finish before the backup and the write, so a malformed file stops the
  // step with the interface unchanged.
  auto settings = static_address_settings(parse_ifcfg(common_utils::read_text_file(ifcfg)));
  if (!settings) {
    spdlog::info("Have non static ip, don't migrate network configuration");
    return;
  }
  try {
    common_utils::backup_file(path, ".bak", backup_dir);
  } catch (const std::exception &) {
    spdlog::warn("Could not backup the file {}. Proceeding anyway.", path);
  }
  write_network_interface_settings(*settings, "static", path);
  ::chmod(path.c_str(), 0755);
  // The interface comes first so that winbind and smbd start again with the new address already
  // applied.
  common_utils::restart_network(kInterface);
  common_utils::services_action({"winbind", "smbd"}, "restart");
  const std::string &gateway = settings->back().second;
  // An unanswered ping does not undo the change or fail the step; the new address stays.
  if (!common_utils::ping_url(gateway)) spdlog::warn("Static ip was applied, but cannot ping {}", gateway);
}

// ---- DHCP client ----

std::optional<std::string> dhclient_conf_text(const std::string &old, const std::vector<std::string> &controllers,
                                              const std::string &domain) {
  if (!is_domain_name(domain)) throw NetconfError("Invalid domain '" + printable(domain) + "'");
  // Tested apart from check_servers, which accepts an empty list; without it the statement would
  // be "prepend domain-name-servers ;".
  if (controllers.empty()) throw NetconfError("No domain controllers given");
  check_servers(controllers);
  // In dhclient, "supersede" replaces the domain the DHCP server offers, while "prepend" puts the
  // controllers ahead of the offered name servers, which stay usable.
  std::string added = "supersede domain-name \"" + domain + "\";\nprepend domain-name-servers " + joined(controllers) + ";\n";
  // A second run (a migration tried again) must not stack the same statements.
  if (old.find("\n" + added) != std::string::npos) return std::nullopt;
  // The added line end keeps the first statement off an unfinished last line and is also what the
  // search above looks for. The same domain with the same controllers in the same order is found
  // on a rerun; another order counts as new text.
  return old + "\n" + added;
}

void modify_dhclient_conf(const std::vector<std::string> &controllers, const std::string &domain,
                          const std::string &path) {
  spdlog::info("Modifying {}", path);
  // Everything is caught, so the caller goes on whatever happens. If only the restart fails, the
  // new file has been written already and stays.
  try {
    create_if_missing(path);
    auto text = dhclient_conf_text(common_utils::read_text_file(path), controllers, domain);
    if (!text) {
      spdlog::info("{} already holds the domain and the controllers", path);
      return;
    }
    // Reached only when the text will change, so a rerun with nothing to add does not overwrite
    // the saved copy with the edited file.
    common_utils::backup_file(path, ".local");
    spdlog::info("Saved old dhclient.conf to dhclient.conf.local");
    common_utils::replace_file_atomically(*text, path);
    common_utils::services_action({"networking.service"}, "restart");
    spdlog::info("Successfully added entry to dhclient.conf");
  } catch (const std::exception &e) {
    spdlog::error("Failed to add entry to dhclient.conf error:{}", e.what());
  }
}

// ---- Resolver ----

DnsConfig parse_dns_config_text(const std::string &text) {
  // Takes the first word after "search"; with several search lines the last one wins.
  static const std::regex search(R"(^\s*search\s+(\S+))", std::regex::icase);
  static const std::regex nameserver(R"(^\s*nameserver\s+(\S+))");
  DnsConfig config;
  for (const std::string &line : split_lines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, search)) {
      config.search = m[1];
    } else if (std::regex_search(line, m, nameserver)) {
      (line.find(kAdMarker) != std::string::npos ? config.ad : config.custom).push_back(m[1]);
    }
  }
  return config;
}

DnsConfig parse_dns_config(const std::string &path) {
  if (!common_utils::path_exists(path)) return {};
  return parse_dns_config_text(common_utils::read_text_file(path));
}

// The lists are compared with their order, so the same servers in another order are a change.
// Lists not named in `change` are carried over from `config`. For example, with "dc1" as AD and
// "ns1" as custom server, setting ad_servers to "dc2" gives "dc2" with the marker, then "ns1".
std::variant<std::string, std::vector<std::string>> dns_config_lines(const DnsConfig &config, const ServerChange &change) {
  if (change.ad_servers && *change.ad_servers == config.ad) return std::string("New AD server(s) already added as DNS servers");
  if (change.custom_servers && *change.custom_servers == config.custom) {
    return std::string("New custom DNS server(s) already present");
  }
  if (change.ad_domain && !is_domain_name(*change.ad_domain)) {
    throw NetconfError("Invalid domain '" + printable(*change.ad_domain) + "'");
  }
  std::vector<std::string> lines;
  // Clearing the AD part drops the search line together with the controllers.
  if (!change.clear_ad) {
    if (change.ad_domain) lines.push_back("search " + *change.ad_domain + "\n");
    else if (!config.search.empty()) lines.push_back("search " + config.search + "\n");
    const auto &ad = change.ad_servers ? *change.ad_servers : config.ad;
    // Only newly given servers are checked; those already read from the file are written back as
    // found.
    if (change.ad_servers) check_servers(ad);
    // AD servers go before the custom ones because the resolver asks name servers in the order
    // listed.
    for (const auto &s : ad) lines.push_back("nameserver " + s + " " + kAdMarker + "\n");
  }
  if (!change.clear_custom) {
    const auto &custom = change.custom_servers ? *change.custom_servers : config.custom;
    if (change.custom_servers) check_servers(custom);
    for (const auto &s : custom) lines.push_back("nameserver " + s + "\n");
  }
  return lines;
}

namespace {
// Plans the new lines and writes them. Gives the result when the run ends here (a refused
// change, nothing to change, a failed write), nothing when the lines were written.
template <typename Plan>
std::optional<WriteResult> write_planned(Plan plan, const std::string &path, std::set<std::string> *backed_up) {
  std::variant<std::string, std::vector<std::string>> planned;
  // Only NetconfError, a refused name or address, becomes a result; other exceptions pass through
  // to the caller.
  try {
    planned = plan();
  } catch (const NetconfError &e) {
    spdlog::error("{}", e.what());
    return WriteResult{false, e.what()};
  }
  // A string means there is nothing to change. It counts as success, but the caller still stops,
  // and the file is neither rewritten nor backed up.
  if (auto *message = std::get_if<std::string>(&planned)) {
    spdlog::info("{}", *message);
    return WriteResult{true, *message};
  }
  WriteResult r = replace_with_lines(std::get<std::vector<std::string>>(planned), path, backed_up);
  if (!r.success) return r;
  return std::nullopt;
}
}  // namespace

WriteResult write_dns_config(const DnsConfig &config, const ServerChange &change, std::set<std::string> *backed_up,
                             const std::string &path) {
  if (auto done = write_planned([&] { return dns_config_lines(config, change); }, path, backed_up)) return *done;
  const std::string shadow = path + ".shadow";
  // Copied after the write, so the shadow holds the new content. If the copy fails the result is
  // still success, since the resolver file itself is in place.
  try {
    common_utils::backup_file(path, ".shadow");
    spdlog::info("Copied {} to {} to recover from overwrite on reboot with DHCP network configuration", path, shadow);
  } catch (const std::exception &e) {
    spdlog::error("Could not create shadow file for {}: {}", path, e.what());
  }
  return {true, ""};
}

WriteResult add_ad_controllers_as_dns_servers(const std::vector<std::string> &controllers, const std::string &domain,
                                              std::set<std::string> *backed_up, const std::string &path) {
  spdlog::info("Updating {} with AD FQDN - {} and controllers - {}", path, printable(domain), shown(controllers));
  // Custom servers are left unset in the change, so those already in the file are kept after the
  // controllers.
  ServerChange change;
  change.ad_domain = domain;
  change.ad_servers = controllers;
  return write_dns_config(parse_dns_config(path), change, backed_up, path);
}

// ---- Host entries ----

std::string hosts_text(const std::string &old, const std::string &hostname, const std::string &domain,
                       std::vector<std::string> &log) {
  if (!is_domain_name(hostname) || !is_domain_name(domain)) {
    throw NetconfError("Invalid host name or domain '" + printable(hostname) + "." + printable(domain) + "'");
  }
  const std::string entry = "127.0.0.1 " + hostname + "." + domain + " " + hostname;
  // Written twice, once in upper and once in lower case, marker included. For host "nas" in
  // "corp.lan" the names become "NAS.CORP.LAN NAS" and "nas.corp.lan nas", and the case of the
  // marker later tells the two lines apart.
  const std::string full = entry + "\t" + kHostsMarker + "\n";
  const std::string marker_lower = lower(kHostsMarker), marker_upper = upper(kHostsMarker);
  const auto lines = split_lines(old);
  bool present = std::any_of(lines.begin(), lines.end(),
                             [&](const std::string &l) { return lower(l).find(marker_lower) != std::string::npos; });
  if (!present) {
    log.push_back("no previous entry found, adding '" + entry + "'");
    std::string text = old;
    if (!text.empty() && text.back() != '\n') text += '\n';  // else the entry joins the last line
    return text + upper(full) + lower(full);
  }
  log.push_back("previous custom entry found");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    std::string replacement;
    // Each marked line gets the entry of its own case, so a rerun with a new host name updates
    // both in place and leaves the other lines where they were.
    if (line.find(marker_lower) != std::string::npos) replacement = lower(full);
    else if (line.find(marker_upper) != std::string::npos) replacement = upper(full);
    if (replacement.empty()) {
      text += line;
      // Puts back the line end that split_lines removed, except after a last line that had none.
      // Replacements bring their own.
      if (i + 1 < lines.size() || old.back() == '\n') text += '\n';
    } else {
      log.push_back("replacing '" + printable(line) + "' with '" + printable(strip(replacement)) + "'");
      text += replacement;
    }
  }
  return text;
}

void set_hostname_entry_in_etc_hosts(const std::string &domain, const std::string &path, std::optional<std::string> hostname) {
  if (!hostname) {
    // Zeroed, with one byte held back from gethostname, so the name is terminated even if it was
    // cut off.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) throw NetconfError("Cannot read the host name");
    hostname = buf;
  }
  spdlog::info("checking {} for custom hostname entry", path);
  create_if_missing(path);
  std::vector<std::string> log;
  std::string text = hosts_text(common_utils::read_text_file(path), *hostname, domain, log);
  // hosts_text only collects its messages, which keeps it free of side effects; they are logged
  // before the file is replaced.
  for (const auto &l : log) spdlog::info("{}", l);
  common_utils::replace_file_atomically(text, path);
}

// ---- Time servers ----

NtpConfig parse_ntp_config_text(const std::string &text) {
  static const std::regex server(R"(^\s*server\s+(\S+))");
  NtpConfig config;
  for (const std::string &line : split_lines(text)) {
    std::smatch m;
    if (!std::regex_search(line, m, server)) {
      config.content.push_back(line);
    } else if (line.find(kAdMarker) != std::string::npos) {  // before the plain marker it begins with
      config.ad.push_back(m[1]);
    } else if (line.find(kCustomMarker) != std::string::npos) {
      config.custom.push_back(m[1]);
    } else {
      // Server lines without a marker are kept whole, with options such as "iburst", while for
      // marked ones only the address is kept.
      config.default_lines.push_back(line);
    }
  }
  return config;
}

NtpConfig parse_ntp_config(const std::string &path) {
  if (!common_utils::path_exists(path)) return {};
  return parse_ntp_config_text(common_utils::read_text_file(path));
}

// Puts the file together in a fixed order: other lines, custom servers, AD servers, then unmarked
// server lines. Server lines that stood among other settings therefore move below them. As for the
// resolver, lists are compared with their order and only new servers are checked.
std::variant<std::string, std::vector<std::string>> ntp_config_lines(const NtpConfig &config, const ServerChange &change) {
  if (change.ad_servers && *change.ad_servers == config.ad) return std::string("New AD server(s) already added as NTP servers");
  if (change.custom_servers && *change.custom_servers == config.custom) {
    return std::string("New NTP server(s) already present");
  }
  std::vector<std::string> lines;
  for (const auto &l : config.content) lines.push_back(l + "\n");
  if (!change.clear_custom) {
    const auto &custom = change.custom_servers ? *change.custom_servers : config.custom;
    if (change.custom_servers) check_servers(custom);
    for (const auto &s : custom) lines.push_back("server " + s + " " + kCustomMarker + "\n");
  }
  if (!change.clear_ad) {
    const auto &ad = change.ad_servers ? *change.ad_servers : config.ad;
    if (change.ad_servers) check_servers(ad);
    for (const auto &s : ad) lines.push_back("server " + s + " " + kAdMarker + "\n");
  }
  for (const auto &l : config.default_lines) lines.push_back(l + "\n");
  return lines;
}

WriteResult write_ntp_config(const NtpConfig &config, const std::string &path, const ServerChange &change,
                             std::set<std::string> *backed_up) {
  if (auto done = write_planned([&] { return ntp_config_lines(config, change); }, path, backed_up)) return *done;
  return {true, "Successfully updated NTP configuration"};
}

bool validate_ntp_server(const std::string &server) {
  std::string error;
  // Comes first because the name is about to become an argument of three commands.
  if (!is_host_or_address(server)) {
    error = "not a host name or address";
  } else if (!common_utils::ping_url(server)) {
    error = "ping failed";
  } else {
    // Runs only after the ping succeeded and stops at the first failure, so the logged error names
    // the check that failed. With -d, ntpdate queries the server without setting the clock.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"nslookup", server}, std::vector<std::string>{"ntpdate", "-d", server}}) {
      auto r = common_utils::run_command({argv});
      if (!r.ok()) {
        error = fmt::format("{} failed: {}", argv[0], r.failure());
        break;
      }
    }
  }
  if (error.empty()) return true;
  spdlog::error("Failed to validate ntp server {}, error: {}", printable(server), error);
  return false;
}

WriteResult add_ad_controllers_as_ntp_servers(const std::vector<std::string> &controllers, const std::string &path,
                                              const ServerCheck &check) {
  spdlog::info("Updating {} with AD servers - {}", path, shown(controllers));
  if (controllers.empty()) throw NetconfError("No AD controllers given");
  NtpConfig config = parse_ntp_config(path);
  std::vector<std::string> failed, valid;
  // Both lists keep the order given, so a preferred controller that failed is at the front of
  // `failed`.
  for (const auto &c : controllers) (check(c) ? valid : failed).push_back(c);
  if (!failed.empty()) {
    spdlog::warn("Cannot validate the following AD NTP server(s): {}", shown(failed));
    // With "dc1" and "dc2" given, a failing "dc2" is only a warning and both are written; a
    // failing "dc1" throws before ntp.conf is touched.
    if (failed.front() == controllers.front()) {
      std::string message = fmt::format("Preferred AD NTP Server ({}) is not reachable", printable(controllers.front()));
      spdlog::error("{}", message);
      throw NetconfError(message);
    }
  }
  spdlog::info("Valid AD NTP servers are: {}", shown(valid));
  // The unreachable ones too: a controller that is down now may answer later.
  ServerChange change;
  change.ad_servers = controllers;
  // No backup set is passed, so this path makes no .bak copy of ntp.conf.
  return write_ntp_config(config, path, change);
}

std::string ntp_server_for(const std::string &address, const std::string &settings_path) {
  // The settings file is read only for the exact word "default"; any other address is returned
  // unchecked.
  if (address != "default") return address;
  auto configured = common_utils::IniFile::load(settings_path).get("ntp", "default_server");
  return configured ? strip(*configured) : kDefaultNtpServer;
}

void set_up_ntp_time(const std::string &address, const std::string &settings_path) {
  spdlog::info("Setting up NTP time with {}", printable(address));
  std::string server = ntp_server_for(address, settings_path);
  // Checked after "default" is resolved, so a host taken from the settings file is held to the
  // same rule as one passed in.
  if (!is_host_or_address(server)) throw NetconfError("Invalid NTP server '" + printable(server) + "'");
  // Sets the clock; -u makes ntpdate send from an unprivileged port, which helps behind firewalls
  // that block the NTP port.
  auto r = common_utils::run_command({{"ntpdate", "-u", server}});
  if (!r.ok()) {
    throw NetconfError(fmt::format("Failed to set NTP time with {}: {}{}", server, r.failure(),
                                   r.out.empty() ? "" : ": " + printable(strip(r.out))));
  }
}

}  // namespace common_migration
