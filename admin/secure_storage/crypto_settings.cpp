/*
 * Reads the crypto settings from an INI file and hands them out in checked form. Loading copies
 * the known keys of the [crypto] section into a map, and from_values builds the same object
 * without a file. The public accessors go through hex_value or label, which fetch the text with
 * raw and test its length and alphabet on each call. A missing or malformed value therefore
 * surfaces as SettingsError at first use, not at load. The service account password is read by a
 * separate function that keeps nothing.
 */
#include "crypto_settings.hpp"

#include <cerrno>
#include <cstring>
#include <iniparser.h>
#include <unistd.h>

namespace secure_storage {

namespace {
// The only names load copies out of the file. A new accessor needs its key added here, or raw
// reports it as missing even when the file has it.
const char *const kKeys[] = {"fallback_key", "enc_label", "auth_label", "counter_block", "keyring_iv"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

CryptoSettings CryptoSettings::load(const std::string &path) {
  // iniparser only reports "cannot open" on stderr: check access first for a clear message.
  if (::access(path.c_str(), R_OK) != 0) {
    throw SettingsError("Cannot read crypto settings file " + path + ": " + std::strerror(errno));
  }
  // The dictionary is owned here and must be freed on the way out. The strings iniparser returns
  // point into it, so they are copied into the map first.
  dictionary *d = iniparser_load(path.c_str());
  if (!d) throw SettingsError("Cannot parse crypto settings file " + path);
  std::map<std::string, std::string> values;
  for (const char *key : kKeys) {
    // iniparser addresses an entry as section:key, for example crypto:enc_label.
    std::string full = std::string("crypto:") + key;
    const char *v = iniparser_getstring(d, full.c_str(), nullptr);
    // An absent key is simply not stored; raw turns the gap into an error when somebody asks for
    // it.
    if (v) values[key] = v;
  }
  iniparser_freedict(d);
  return from_values(std::move(values), path);
}

CryptoSettings CryptoSettings::from_values(std::map<std::string, std::string> values, std::string origin) {
  CryptoSettings s;
  s.values_ = std::move(values);
  s.origin_ = std::move(origin);
  return s;
}

const std::string &CryptoSettings::raw(const char *key) const {
  auto it = values_.find(key);
  // A key present but left blank counts as missing, so callers never get an empty text.
  if (it == values_.end() || it->second.empty()) {
    throw SettingsError("Missing key '" + std::string(key) + "' in section [crypto] of " + origin_);
  }
  return it->second;
}

Bytes CryptoSettings::hex_value(const char *key, size_t bytes) const {
  const std::string &text = raw(key);
  // The exact length check keeps both indexes in the loop below within the text: 16 bytes need 32
  // digits, the last read being text[31].
  if (text.size() != bytes * 2) {
    throw SettingsError("Key '" + std::string(key) + "' in " + origin_ + " must hold " +
                        std::to_string(bytes * 2) + " hexadecimal digits");
  }
  Bytes out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      throw SettingsError("Key '" + std::string(key) + "' in " + origin_ + " is not hexadecimal");
    }
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string CryptoSettings::label(const char *key, size_t letters) const {
  const std::string &text = raw(key);
  bool ok = text.size() == letters;
  // An explicit range instead of islower keeps the result independent of the locale.
  for (char c : text) ok = ok && c >= 'a' && c <= 'z';
  if (!ok) {
    throw SettingsError("Key '" + std::string(key) + "' in " + origin_ + " must be " +
                        std::to_string(letters) + " lower-case ASCII letters");
  }
  return text;
}

std::string service_account_default_password(const std::string &path) {
  if (::access(path.c_str(), R_OK) != 0) {
    throw SettingsError("Cannot read crypto settings file " + path + ": " + std::strerror(errno));
  }
  dictionary *d = iniparser_load(path.c_str());
  if (!d) throw SettingsError("Cannot parse crypto settings file " + path);
  const char *v = iniparser_getstring(d, "service_account:default_password", nullptr);
  // Copied before the dictionary is freed, because v points into it. A null becomes an empty
  // string and is rejected below together with a blank value.
  std::string value = v ? v : "";
  iniparser_freedict(d);
  if (value.empty()) throw SettingsError("Missing key 'default_password' in section [service_account] of " + path);
  return value;
}

Bytes CryptoSettings::fallback_key() const { return hex_value("fallback_key", 32); }
std::string CryptoSettings::enc_label() const { return label("enc_label", 3); }
std::string CryptoSettings::auth_label() const { return label("auth_label", 4); }
Bytes CryptoSettings::counter_block() const { return hex_value("counter_block", 16); }
Bytes CryptoSettings::keyring_iv() const { return hex_value("keyring_iv", 16); }

}  // namespace secure_storage
