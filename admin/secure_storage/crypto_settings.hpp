// Values shared with programs outside this system (fallback crypt key, key-mixing labels, fixed
// counter block, keyring IV). They live in a root-only settings file, never in the program.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace secure_storage {

// Bytes travel as std::string throughout (files, SQLite blobs and digests all fit it).
using Bytes = std::string;

inline constexpr const char *kCryptoConfPath = "/etc/kalvor/crypto.conf";

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The [crypto] section of the settings file. Loading only reads the file; every accessor checks
// its own key, so a program that needs one value does not fail on another one it never uses.
class CryptoSettings {
 public:
  // Throws SettingsError naming the file when it is missing or unreadable.
  static CryptoSettings load(const std::string &path = kCryptoConfPath);
  // Built from explicit values (tests, tools that were handed the values).
  static CryptoSettings from_values(std::map<std::string, std::string> values,
                                    std::string origin = "<memory>");

  Bytes fallback_key() const;    // 32 bytes from 64 hex digits
  std::string enc_label() const;   // three lower-case ASCII letters
  std::string auth_label() const;  // four lower-case ASCII letters
  Bytes counter_block() const;   // 16 bytes from 32 hex digits
  Bytes keyring_iv() const;      // 16 bytes from 32 hex digits

 private:
  const std::string &raw(const char *key) const;
  Bytes hex_value(const char *key, size_t bytes) const;
  std::string label(const char *key, size_t letters) const;

  std::string origin_;
  std::map<std::string, std::string> values_;
};

// The service account's default password for the appliance's web interface: key
// default_password of section [service_account] in the same file. Throws SettingsError naming
// the file and key (never the value) when it is missing, blank or unreadable.
std::string service_account_default_password(const std::string &path = kCryptoConfPath);

}  // namespace secure_storage
