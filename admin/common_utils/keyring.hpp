// The two file keyrings of the appliance, in the file formats of Debian's python3-keyrings.alt
// so that either side can read what the other wrote:
//  - PlainFileKeyring: the package's plain-text backend. Its values are what the caller stored
//    (the tools store Fernet tokens there, never clear passwords).
//  - CryptFileKeyring: the package's encrypted-file backend with two steps of its own: the file
//    is initialised with the crypt(3) hash of the file password under "keyring-setting" /
//    "crypted-password", and entries are AES-CFB (8-bit segments) under the file password padded
//    with "0" to a multiple of 32 characters and a fixed IV from the settings.
// Service and user names are escaped into INI names (letters and digits stay, every other byte
// becomes "_XX"); values are base64 in an indented block.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace common_utils {

class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string escape_for_ini(const std::string &value);

class FileKeyring {
 public:
  explicit FileKeyring(std::string path) : path_(std::move(path)) {}
  virtual ~FileKeyring() = default;
  const std::string &path() const { return path_; }

  std::optional<std::string> get_password(const std::string &service, const std::string &user);
  // Throws KeyringError (blank user) or FileError.
  void set_password(const std::string &service, const std::string &user, const std::string &password);

 protected:
  virtual std::string encrypt(const std::string &plain) = 0;
  virtual std::string decrypt(const std::string &stored) = 0;
  // Writes the INI document atomically; a new file is created 0600 (its folder 0700).
  void save(const class IniFile &ini);

 private:
  std::string path_;
};

class PlainFileKeyring : public FileKeyring {
 public:
  // $XDG_DATA_HOME (else $HOME/.local/share) + "/python_keyring/keyring_pass.cfg".
  static std::string default_path();
  explicit PlainFileKeyring(std::string path = default_path()) : FileKeyring(std::move(path)) {}

 protected:
  std::string encrypt(const std::string &plain) override { return plain; }
  std::string decrypt(const std::string &stored) override { return stored; }
};

class CryptFileKeyring : public FileKeyring {
 public:
  // `iv` is the 16-byte fixed IV of the settings file. The password stays in memory only.
  CryptFileKeyring(std::string path, std::string file_password, std::string iv);
  ~CryptFileKeyring() override;

 protected:
  std::string encrypt(const std::string &plain) override;
  std::string decrypt(const std::string &stored) override;

 private:
  void ensure_initialised();
  std::string cipher(bool encrypt, const std::string &in);
  std::string password_, iv_;
};

}  // namespace common_utils
