// Short UUIDs: a random (version 4) UUID as 22 characters of a 57-letter alphabet without
// look-alike characters, most significant digit first, padded with the alphabet's first letter.
#pragma once

#include <string>

namespace common_utils {

inline constexpr const char *kShortUuidAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string uuid4_text();                        // 36-character form
std::string short_uuid();                        // a new random one
std::string short_uuid_of(const unsigned char (&uuid)[16]);

}  // namespace common_utils
