// Base64 in the three forms the credential files use.
#pragma once

#include <optional>
#include <string>

namespace common_utils {

std::string b64encode(const std::string &data);                 // one line, padded
std::string b64encode_lines(const std::string &data);           // 76 characters a line, each ending in "\n"
std::string urlsafe_b64encode(const std::string &data);         // '-' and '_' instead of '+' and '/', padded
// Decoding skips line ends and blanks; nullopt on any other character outside the alphabet or
// a bad length.
std::optional<std::string> b64decode(const std::string &text);
std::optional<std::string> urlsafe_b64decode(const std::string &text);

}  // namespace common_utils
