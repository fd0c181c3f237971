// Where the tool's files lie: under /kalvor on the appliance itself, or under the data path of
// the ZRT share on a partner box.
#pragma once

#include <optional>
#include <string>

namespace domainusers {

struct Layout {
  std::string data_root;  // "/kalvor" or the ZRT share's path
  std::string error_file() const { return data_root + "/.log/domain_users_fetching_errors.log"; }
  std::string setup_marker() const { return data_root + "/.conf/.setup_complete"; }
  std::string ignore_marker() const { return data_root + "/.conf/.ignore_errors"; }
  std::string mapping_db() const { return data_root + "/.conf/web_mapping.db"; }
};

inline constexpr const char *kPartnerBoxDir = "/etc/frontview";
inline constexpr const char *kPartnerSharesConf = "/etc/frontview/samba/Shares.conf";

// The value of "path" in the [ZRT] section of a Shares.conf text, if any.
std::optional<std::string> zrt_path_from_shares(const std::string &text);

}  // namespace domainusers
