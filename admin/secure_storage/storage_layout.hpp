// The secure-storage file layout (proxy settings and other files kept encrypted at rest):
//   16-byte random prefix | AES-128-CTR ciphertext | HMAC-SHA-512 of prefix and ciphertext.
// The prefix is the initial counter block, so each encryption has its own key stream; the tag
// covers the prefix too, so neither part can be swapped without notice.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto_settings.hpp"
#include "secure_storage.hpp"

namespace secure_storage {

inline constexpr size_t kPrefixSize = 16;

class SecureStorage {
 public:
  // `crypt_file` is read on every call that passes no key (absent file: the fallback key).
  explicit SecureStorage(CryptoSettings settings, std::string crypt_file = kCryptFile);

  // The crypt key in force (crypt key file content, or the fallback key).
  Bytes key() const;

  Bytes encrypt(const std::string &plain, const std::optional<Bytes> &crypt_key = std::nullopt) const;
  // Throws CryptoError("Ciphertext tampered with") or CryptoError("Ciphertext too short").
  Bytes decrypt(const Bytes &value, const std::optional<Bytes> &crypt_key = std::nullopt) const;

  // Whole-file forms. Writing replaces the file's content in place (its owner and mode stay).
  void encrypt_to_file(const std::string &path, const std::string &plain,
                       const std::optional<Bytes> &crypt_key = std::nullopt) const;
  Bytes decrypt_file(const std::string &path, const std::optional<Bytes> &crypt_key = std::nullopt) const;
  void save_encrpyted_json(const nlohmann::json &value, const std::string &path) const;
  nlohmann::json load_encrypted_json(const std::string &path) const;

 private:
  CryptoSettings settings_;
  std::string crypt_file_;
};

// Whole content of a file as bytes; throws CryptoError naming the path.
Bytes read_binary_file(const std::string &path);
// Truncates and rewrites an existing file (or creates it 0600); throws CryptoError naming the path.
void write_binary_file(const std::string &path, const Bytes &data);

}  // namespace secure_storage
