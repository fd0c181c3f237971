// Fernet tokens: version byte 0x80, 64-bit big-endian time, 16-byte IV, AES-128-CBC ciphertext
// (PKCS#7), HMAC-SHA-256 of all that; the whole token in URL-safe base64. The 32-byte key is
// given as its 44-character URL-safe base64 text: signing key first, then encryption key.
#pragma once

#include <stdexcept>
#include <string>

namespace common_utils {

class FernetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string fernet_encrypt(const std::string &key_text, const std::string &plain);
// Throws FernetError("Invalid token") when the token is malformed or its signature is wrong.
std::string fernet_decrypt(const std::string &key_text, const std::string &token);

}  // namespace common_utils
