/*
 * Keeps passwords as encrypted tokens in a plain-file keyring and gives them back; it also
 * supplies the process's crypt-file keyring and the old AD password. Storing runs from
 * set_keyring_password through encrypt_password, which makes the key file on first use, to a
 * Fernet token; reading goes back through decrypt_password. Both directions derive the key from
 * the key file's bytes, so existing tokens stay readable only while that file is unchanged.
 */
#include "credentials.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base64.hpp"
#include "command_runner.hpp"
#include "crypto_settings.hpp"
#include "fernet.hpp"
#include "file_ops.hpp"

namespace common_utils {

std::string get_crypt_file_password(const std::string &crypt_file) { return read_text_file(crypt_file); }

CryptFileKeyring &get_keyring(const std::string &path, const std::optional<std::string> &file_password) {
  static std::unique_ptr<CryptFileKeyring> keyring;
  // The object is built once, so the first call's arguments win; if building throws, keyring stays
  // empty and the next call tries again.
  if (!keyring) {
    std::string password = file_password ? *file_password : get_crypt_file_password();
    auto settings = secure_storage::CryptoSettings::load();
    keyring = std::make_unique<CryptFileKeyring>(path, password, settings.keyring_iv());
    OPENSSL_cleanse(password.data(), password.size());
  }
  return *keyring;
}

void create_security_key_file(const std::string &path) {
  if (path_exists(path)) return;
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) throw FileError("No random bytes for " + path);
  // O_EXCL lets one creator win, so a key that tokens may already depend on is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;  // made by someone else meanwhile: use theirs
    throw FileError("Cannot create " + path + ": " + std::strerror(errno));
  }
  bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  // fsync stands first in the && so that it runs even after a short write. Either failure removes
  // the file, since path_exists would otherwise make the next call accept a partial key.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    throw FileError("Cannot write " + path);
  }
}

std::string get_encryption_key(const std::string &path) {
  std::string content = read_text_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr);
  OPENSSL_cleanse(content.data(), content.size());
  std::string hex;
  // The 16 digest bytes become 32 hex characters, which base64 turns into 44. split_key later
  // decodes them and takes characters 0-15 for signing and 16-31 for encryption.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  std::string key = urlsafe_b64encode(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  return key;
}

std::string encrypt_password(const std::string &password, const std::string &key_file) {
  create_security_key_file(key_file);
  std::string key = get_encryption_key(key_file);
  std::string token = fernet_encrypt(key, password);
  OPENSSL_cleanse(key.data(), key.size());
  return token;
}

// Does not create a missing key file as encrypt_password does: a fresh random key could not open
// an existing token, so the read error reaches the caller.
std::string decrypt_password(const std::string &token, const std::string &key_file) {
  std::string key = get_encryption_key(key_file);
  try {
    std::string plain = fernet_decrypt(key, token);
    OPENSSL_cleanse(key.data(), key.size());
    return plain;
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
}

int set_keyring_password(const std::string &service, const std::string &user, const std::string &password) {
  try {
    PlainFileKeyring keyring;
    std::string token = encrypt_password(password);
    spdlog::info("Encrypted password");
    keyring.set_password(service, user, token);
    spdlog::info("Set the encrypted {} password for user {} from keyring", service, user);
    return 0;
  } catch (const std::exception &e) {
    spdlog::error("Failed to set {} password for user {} in keyring: {}", service, user, e.what());
    return 1;
  }
}

std::optional<std::string> get_keyring_password(const std::string &service, const std::string &user) {
  try {
    PlainFileKeyring keyring;
    auto token = keyring.get_password(service, user);
    // Thrown to reach the catch below, so a missing entry is logged and answered with nullopt like
    // other failures; a stored empty password comes back as an empty string instead.
    if (!token) throw KeyringError("no entry");
    spdlog::info("Got encrypted {} password for user {} from keyring", service, user);
    std::string password = decrypt_password(*token);
    spdlog::info("Decrypted password");
    return password;
  } catch (const std::exception &e) {
    spdlog::error("Failed to get {} password for user {} in keyring: {}", service, user, e.what());
    return std::nullopt;
  }
}

std::string decrypt_old_ad_password() {
  try {
    spdlog::info("Getting old AD password");
    CommandResult r = run_command({{DECRYPT_OLD_AD_PASSWORD_PROGRAM}, "", std::chrono::seconds(100)});
    if (!r.ok()) throw CommandError(std::string(DECRYPT_OLD_AD_PASSWORD_PROGRAM) + " failed: " + r.failure());
    spdlog::info("Decrypted old AD password");
    std::string password = strip(r.out);
    OPENSSL_cleanse(r.out.data(), r.out.size());
    // A zero exit status is not enough: blank output or the word None also counts as no password.
    // strip comes first so that a line end does not hide either.
    if (password.empty() || password == "None") {
      throw FileError(std::string("Crypt file not found ") + AD_CRYPT_FNAME + ".");
    }
    return password;
  } catch (const std::exception &e) {
    spdlog::error("Failed to read old AD password: {}", e.what());
    throw;
  }
}

}  // namespace common_utils
