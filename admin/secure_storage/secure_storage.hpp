// Crypt key, key mixing and the token layout of the configuration database's encrypted columns.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto_settings.hpp"

namespace secure_storage {

inline constexpr const char *kCryptFile = "/kalvor/.conf/.local_uuid";
inline constexpr size_t kTagSize = 64;  // HMAC-SHA-512
inline constexpr size_t kAesKeySize = 16;

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of the crypt key file (no trimming), or the fallback key when the file does
// not exist. Throws CryptoError("Failed to read file with crypt key: ...") when it exists but
// cannot be read, SettingsError when the fallback is needed and not configured.
Bytes get_key(const CryptoSettings &settings, const std::string &crypt_file = kCryptFile);

// Whole content of a regular file into `out`; 0 or the errno (EINVAL: not a regular file).
int read_whole_file(const std::string &path, Bytes &out);

// 16-byte AES key: SHA-512(SHA-512(crypt_key) || label x 13), first 16 bytes.
Bytes mix(std::string_view label, const Bytes &crypt_key);

Bytes hmac_sha_512(const Bytes &key, const Bytes &data);

// AES-128 in counter mode; the counter block advances as a 128-bit big-endian number.
Bytes aes128_ctr(const Bytes &key, const Bytes &initial_counter, const Bytes &data);

// Token layout: CTR ciphertext under the encryption key from the fixed counter block, followed
// by HMAC-SHA-512 of the ciphertext under the authentication key.
class TokenCipher {
 public:
  TokenCipher(const CryptoSettings &settings, const Bytes &crypt_key);
  ~TokenCipher();
  TokenCipher(const TokenCipher &) = delete;
  TokenCipher &operator=(const TokenCipher &) = delete;
  Bytes encrypt(const Bytes &plain) const;
  // Throws CryptoError("Ciphertext tampered with") when the tag does not match (a value shorter
  // than a tag cannot match either).
  Bytes decrypt(const Bytes &value) const;

 private:
  Bytes enc_key_, auth_key_, counter_;
};

// Overwrites a secret's bytes before its memory is released.
void wipe(std::string &secret);

}  // namespace secure_storage
