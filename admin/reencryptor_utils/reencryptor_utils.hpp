// Moving the stored credentials between the shared old configuration key and the appliance's
// own crypt key. One manager per kind of stored credential; the driver runs them as one
// all-or-nothing step: every protected file is backed up first and all are restored when any
// manager fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto_settings.hpp"
#include "paths.hpp"
#include "secure_storage.hpp"

namespace reencryptor_utils {

using secure_storage::Bytes;

inline constexpr const char *CONFIG_DB_PATH = "/kalvor/.conf/config.db";
inline constexpr const char *UUID_PATH = common_utils::CRYPT_FILE;
using common_utils::AD_CRYPT_FNAME;
inline constexpr const char *DEPRECATED_AD_MAPPING_SERVICE_NAME = common_utils::AD_MAPPING_SERVICE;
using common_utils::MAPPING_DB_PATH;
inline constexpr const char *PROXY_SERVER_FILE = "/etc/environment";
inline constexpr const char *PROXY_TOUCH_FILE = "/kalvor/.conf/disable_proxy_file_encryption";
inline constexpr const char *BACKUP_EXTENSION = ".enc_bak";

// The token layout of the configuration database's encrypted columns.
class SynchronizerEncryption {
 public:
  explicit SynchronizerEncryption(secure_storage::CryptoSettings settings) : settings_(std::move(settings)) {}
  Bytes encrypt(const Bytes &plain, const Bytes &crypt_key) const;
  Bytes decrypt(const Bytes &value, const Bytes &crypt_key) const;  // CryptoError on a bad tag

 private:
  secure_storage::CryptoSettings settings_;
};

class ReencryptionManager {
 public:
  ReencryptionManager(std::string path, Bytes old_key, Bytes new_key)
      : path_(std::move(path)), old_key_(std::move(old_key)), new_key_(std::move(new_key)) {}
  virtual ~ReencryptionManager();

  void backup_file();
  virtual bool need_to_reencrypt() = 0;
  void execute_reencrypt() {
    if (need_to_reencrypt()) _execute_reencrypt();
  }
  void restore_file();
  void remove_backup();
  const std::string &path() const { return path_; }

 protected:
  virtual void _execute_reencrypt() = 0;
  std::string path_;
  Bytes old_key_, new_key_;
  bool backed_up_ = false;
};

class ADReencryption : public ReencryptionManager {
 public:
  ADReencryption(Bytes old_key, Bytes new_key) : ReencryptionManager(AD_CRYPT_FNAME, std::move(old_key), std::move(new_key)) {}
  bool need_to_reencrypt() override;

 protected:
  void _execute_reencrypt() override;
};

class ConfigDBReencryptor : public ReencryptionManager {
 public:
  ConfigDBReencryptor(secure_storage::CryptoSettings settings, Bytes old_key, Bytes new_key)
      : ReencryptionManager(CONFIG_DB_PATH, std::move(old_key), std::move(new_key)), cipher_(std::move(settings)) {}
  bool need_to_reencrypt() override { return true; }

 protected:
  void _execute_reencrypt() override;

 private:
  SynchronizerEncryption cipher_;
};

class ProxyConfigReencryptor : public ReencryptionManager {
 public:
  ProxyConfigReencryptor(secure_storage::CryptoSettings settings, Bytes old_key, Bytes new_key)
      : ReencryptionManager(PROXY_SERVER_FILE, std::move(old_key), std::move(new_key)), settings_(std::move(settings)) {}
  bool need_to_reencrypt() override;

 protected:
  void _execute_reencrypt() override;

 private:
  secure_storage::CryptoSettings settings_;
};

using Managers = std::vector<std::unique_ptr<ReencryptionManager>>;

// The three managers, in the order the tools run them.
Managers all_managers(const secure_storage::CryptoSettings &settings, const Bytes &old_key, const Bytes &new_key);

// Backs up and runs each manager in order; on any failure restores every backup and rethrows;
// on success removes the backups.
void do_reencryption(Managers &managers);

std::string generate_uuid();          // writes a new short UUID to the crypt key file
bool is_fresh_deploy();               // config.db has no tables
bool is_ad_auth_mode();               // mode of the first mapping_config row is "AD"
std::string get_ad_admin_username();  // workgroup_admin_username of that row
bool proxy_encryption_disabled();

}  // namespace reencryptor_utils
