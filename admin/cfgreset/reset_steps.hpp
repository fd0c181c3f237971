// Text transformations of the configuration reset (no processes, no fixed paths here).
#pragma once

#include <optional>
#include <string>

namespace cfgreset {

// The controller's host in an ldap:// or ldaps:// URL ("ldap", word characters, "://", then the
// longest run of letters, digits, "_", "." and "-").
std::optional<std::string> controller_of(const std::string &ldap_url);
// The saved user of `net getauthuser` output: the stripped text after the last backslash.
std::string saved_user_of(const std::string &getauthuser_output);
// passwd/group lines back to local files, shadow to files.
std::string reset_nsswitch(const std::string &text);
// ntp.conf without the lines that contain the address (plain text).
std::string without_lines_containing(const std::string &text, const std::string &needle);
// smb.conf with every "[old]" replaced by "[new]".
std::string rename_share(const std::string &smb_conf, const std::string &old_name, const std::string &new_name);
// True for a local-mode appliance: no mode row, or "local" in any case.
bool is_local_mode(const std::optional<std::string> &mode);

}  // namespace cfgreset
