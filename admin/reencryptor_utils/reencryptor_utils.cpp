/*
 * Moves stored credentials from an old key to a new one: the AD administrator's password, four
 * columns of config.db and the proxy configuration file, each behind its own manager. all_managers
 * builds the list, and do_reencryption backs up and converts one manager after another. Backups
 * are deleted just after the whole list has succeeded; a failure before that restores the copies
 * made in this run. The remaining functions read the appliance's state, such as the auth mode, and
 * create the local key file.
 */
#include "reencryptor_utils.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "credentials.hpp"
#include "file_ops.hpp"
#include "short_uuid.hpp"
#include "sqlite_db.hpp"
#include "storage_layout.hpp"

namespace reencryptor_utils {

using namespace common_utils;

// The cipher is built for each call from the key passed in, so one object can decrypt with the old
// key and encrypt with the new one.
Bytes SynchronizerEncryption::encrypt(const Bytes &plain, const Bytes &crypt_key) const {
  return secure_storage::TokenCipher(settings_, crypt_key).encrypt(plain);
}

Bytes SynchronizerEncryption::decrypt(const Bytes &value, const Bytes &crypt_key) const {
  return secure_storage::TokenCipher(settings_, crypt_key).decrypt(value);
}

// Clears the manager's key members before their memory is released.
ReencryptionManager::~ReencryptionManager() {
  secure_storage::wipe(old_key_);
  secure_storage::wipe(new_key_);
}

void ReencryptionManager::backup_file() {
  // With no file there is nothing to save; backed_up_ stays false, and restore_file and
  // remove_backup then do nothing.
  if (!path_exists(path_)) return;
  common_utils::backup_file(path_, BACKUP_EXTENSION);
  // Set after the copy has succeeded, so a failed backup is never used for a restore.
  backed_up_ = true;
  spdlog::info("Backuped {}", path_);
}

void ReencryptionManager::restore_file() {
  // A protected file that a manager deleted is not brought back (its backup stays).
  // Only this run's copy: a copy left by an earlier run may be older than the file.
  if (!backed_up_ || !path_exists(path_)) return;
  common_utils::restore_file(path_, BACKUP_EXTENSION);
  spdlog::info("Restored backup {}", path_);
}

void ReencryptionManager::remove_backup() {
  if (!backed_up_) return;
  std::string backup = path_ + BACKUP_EXTENSION;
  // A backup that is already gone counts as removed. Other errors are just logged, because the
  // credentials have been converted by now and a leftover copy must not turn that into a failure.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) spdlog::info("Failed to remove backup {}", backup);
}

namespace {

// The first mapping_config row's column, or nothing when there is no row. A database error
// logs the query and is passed on.
std::optional<std::string> mapping_value(const std::string &column) {
  // A column name can't be a bound parameter, so it is joined into the query; the callers here
  // pass fixed names.
  std::string sql = "SELECT " + column + " FROM mapping_config LIMIT 1";
  try {
    Database db(MAPPING_DB_PATH);
    auto v = db.scalar(sql);
    if (!v) return std::nullopt;
    return v->bytes;
  } catch (const DbError &e) {
    spdlog::info("failed to execute query = {}, error: {}", sql, e.what());
    throw;
  }
}

}  // namespace

// A missing row counts as not AD, with a warning, while a database error is thrown. The comparison
// is case-sensitive.
bool is_ad_auth_mode() {
  auto mode = mapping_value("mode");
  if (!mode) {
    spdlog::warn("Auth mode is not defined");
    return false;
  }
  return *mode == "AD";
}

std::string get_ad_admin_username() { return mapping_value("workgroup_admin_username").value_or(""); }

bool proxy_encryption_disabled() { return path_exists(PROXY_TOUCH_FILE); }

// True when config.db is missing or has no table. The path is tested first, so a missing database
// is never opened.
bool is_fresh_deploy() {
  if (!path_exists(CONFIG_DB_PATH)) return true;
  Database db(CONFIG_DB_PATH);
  auto n = db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  return !n || n->integer == 0;
}

std::string generate_uuid() {
  spdlog::info("Generating local uuid");
  std::string key = short_uuid();
  // The mode gives a newly created file to its owner alone from the start. An existing key file is
  // truncated and its key replaced.
  int fd = ::open(UUID_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError(std::string("Cannot write ") + UUID_PATH + ": " + std::strerror(errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // fsync stands to the left of && so that it runs even after a failed write. A short write also
  // counts as failure, since part of a key would be useless.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) throw FileError(std::string("Cannot write ") + UUID_PATH);
  spdlog::info("UUID was successfully generated");
  return key;
}

bool ADReencryption::need_to_reencrypt() {
  if (is_ad_auth_mode()) return true;
  spdlog::info("Not AD mode, don't re-encrypt ad admin password");
  return false;
}

void ADReencryption::_execute_reencrypt() {
  spdlog::info("Getting AD admin user name...");
  std::string user = get_ad_admin_username();
  spdlog::info("Decrypting AD credentials");
  // Remembered for the end of the method: it selects the source of the password and later whether
  // there is a file to delete.
  bool old_file = path_exists(AD_CRYPT_FNAME);
  std::string password;
  if (old_file) {
    password = decrypt_old_ad_password();
  } else {
    auto stored = get_keyring_password(DEPRECATED_AD_MAPPING_SERVICE_NAME, user);
    if (!stored) throw KeyringError("No AD administrator password in the keyring for " + user);
    password = *stored;
  }
  spdlog::info("Successfully decrypted AD credentials");
  spdlog::info("Encrypting AD credentials");
  // The password is stored in the keyring before the old file is deleted, so a failed store
  // doesn't lose the only copy.
  set_keyring_password(DEPRECATED_AD_MAPPING_SERVICE_NAME, user, password);
  secure_storage::wipe(password);
  spdlog::info("Successfully encrypted password for {}", user);
  if (old_file) {
    spdlog::info("Removing the file {}", AD_CRYPT_FNAME);
    // A file that can't be removed makes the whole run fail, and do_reencryption then restores
    // what it backed up.
    if (::unlink(AD_CRYPT_FNAME) != 0) throw FileError(std::string("Cannot remove ") + AD_CRYPT_FNAME);
  }
}

void ConfigDBReencryptor::_execute_reencrypt() {
  // Must stay in the order of the SELECT below, because index i links a column's name, its stored
  // value and its plaintext.
  static const char *const kColumns[] = {"proxy_password", "access_token", "refresh_token", "ad_password"};
  try {
    Database db(CONFIG_DB_PATH);
    // The updates share one transaction and take effect together at commit, so the columns don't
    // end up under different keys.
    Transaction tx(db);
    spdlog::info("Decrypting entries in config.db");
    auto rows = db.query("SELECT proxy_password, access_token, refresh_token, ad_password FROM configuration LIMIT 1");
    std::vector<std::optional<Bytes>> plain(4);
    if (!rows.empty()) {
      for (size_t i = 0; i < 4; ++i) {
        const DbValue &v = rows[0][i];
        // Leaves plain[i] without a value, and the second loop then passes over the column.
        if (v.is_empty()) continue;
        // All four values are checked and decrypted before the first UPDATE, so a wrong type stops
        // the run with nothing written.
        if (v.kind != DbValue::Kind::Blob && v.kind != DbValue::Kind::Text) {
          throw std::invalid_argument(std::string("Expected bytes for ") + kColumns[i] + ", got " + v.type_name());
        }
        // Columns declared "encrypted" hold the token layout under the old key.
        plain[i] = strcasecmp(v.decltype_.c_str(), "encrypted") == 0 ? cipher_.decrypt(v.bytes, old_key_) : v.bytes;
      }
    }
    spdlog::info("Encrypting entries in config.db");
    for (size_t i = 0; i < 4; ++i) {
      if (!plain[i] || plain[i]->empty()) {
        spdlog::info("{} is empty, nothing to re-encrypt", kColumns[i]);
        continue;
      }
      Bytes sealed = cipher_.encrypt(*plain[i], new_key_);
      secure_storage::wipe(*plain[i]);
      // The value is written as a blob whatever its type was before, and a column that held plain
      // text is stored encrypted as well.
      db.exec(std::string("UPDATE configuration SET ") + kColumns[i] + " = ?", {as_blob(sealed)});
    }
    tx.commit();
  } catch (const std::exception &e) {
    spdlog::info("Failed to re-encrypt entries in config.db: {}", e.what());
    throw;
  }
}

bool ProxyConfigReencryptor::need_to_reencrypt() {
  struct stat st;
  // A missing file and an empty one are treated alike, as neither holds anything to decrypt.
  if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) {
    spdlog::info("Proxy config does not exists, nothing to re-encrypt");
    return false;
  }
  if (proxy_encryption_disabled()) {
    spdlog::info("Proxy encryption disabled, won't re-encrypt");
    return false;
  }
  return true;
}

void ProxyConfigReencryptor::_execute_reencrypt() {
  try {
    secure_storage::SecureStorage storage(settings_, UUID_PATH);
    spdlog::info("Decrypting proxy config");
    // The plaintext is held in memory in full before the same path is written, since the old
    // content is gone after that.
    Bytes plain = storage.decrypt_file(path_, old_key_);
    spdlog::info("Encrypting proxy config");
    storage.encrypt_to_file(path_, plain, new_key_);
    secure_storage::wipe(plain);
  } catch (const std::exception &e) {
    spdlog::warn("Failed to re-encrypt proxy config: {}", e.what());
    throw;
  }
}

// The order here is the order of execution. Swapping the two keys reverses the direction.
Managers all_managers(const secure_storage::CryptoSettings &settings, const Bytes &old_key, const Bytes &new_key) {
  Managers m;
  m.push_back(std::make_unique<ADReencryption>(old_key, new_key));
  m.push_back(std::make_unique<ConfigDBReencryptor>(settings, old_key, new_key));
  m.push_back(std::make_unique<ProxyConfigReencryptor>(settings, old_key, new_key));
  return m;
}

void do_reencryption(Managers &managers) {
  try {
    // Each file is backed up right before its own conversion. If the second manager fails, the
    // third was never backed up, and its restore_file returns at once.
    for (auto &m : managers) {
      m->backup_file();
      m->execute_reencrypt();
    }
  } catch (...) {
    for (auto &m : managers) {
      // Each restore has its own handler, so one that fails neither stops the others nor replaces
      // the error that is passed on below.
      try {
        m->restore_file();
      } catch (const std::exception &e) {
        spdlog::error("{}", e.what());
      }
    }
    throw;
  }
  // Reached just when every manager has succeeded; until then the backups are the only way back.
  for (auto &m : managers) m->remove_backup();
}

}  // namespace reencryptor_utils
