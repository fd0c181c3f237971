// The answers netsetup accepts and the texts it writes (no terminal, no files here).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace netsetup {

// Interface names from `ip -o link show` output, without lo (in any case) and without the
// "@peer" part of paired interfaces.
std::vector<std::string> interfaces_of(const std::string &ip_link_output);

// Each gives the failure text, or nothing when the answer passes.
std::optional<std::string> check_not_empty(const std::string &answer);
std::optional<std::string> check_ipv4(const std::string &answer);
// The listed interface the answer names (compared in lower case), or nothing.
std::optional<std::string> find_interface(const std::string &answer, const std::vector<std::string> &interfaces);

using Settings = std::vector<std::pair<std::string, std::string>>;
// "auto IFACE\niface IFACE inet MODE\n\t" + settings joined by "\n\t".
std::string interface_file_text(const std::string &iface, const std::string &mode, const Settings &settings);
// The main interfaces file without the lines that contain "iface IFACE inet".
std::string without_iface_lines(const std::string &text, const std::string &iface);
// What is appended to resolv.conf: a newline and the nameserver lines, no newline at the end.
std::string resolver_addition(const std::string &dns1, const std::string &dns2);
std::string dhclient_addition(const std::string &dns1, const std::string &dns2);

// Colours of the console.
std::string red(const std::string &text);
std::string green(const std::string &text);
std::string yellow(const std::string &text);

}  // namespace netsetup
