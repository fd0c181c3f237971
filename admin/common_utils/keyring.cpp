/*
 * Stores passwords in an INI file, one section per service and one option per user, both names
 * escaped. get_password and set_password handle the file, the base64 and the names, and leave the
 * value itself to the virtual encrypt and decrypt, which pass it through in PlainFileKeyring and
 * run AES in CryptFileKeyring. Each call loads the file afresh, so the file is the only state
 * shared between calls. In CryptFileKeyring both directions go through cipher, which first makes
 * sure that the file holds a password hash.
 */
#include "keyring.hpp"

#include <crypt.h>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base64.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"

namespace common_utils {

namespace {
// Cannot clash with a service's section, because escape_for_ini turns "-" into "_2D": a service of
// this very name is stored as "keyring_2Dsetting".
const char *const kSettingSection = "keyring-setting";
const char *const kPwPrefix = "pw:";

// The package strips the last line end of each base64 value inside its JSON record.
std::string b64_field(const std::string &data) {
  std::string s = b64encode_lines(data);
  // The check matters because pop_back on an empty string is undefined.
  if (!s.empty()) s.pop_back();
  return s;
}
}  // namespace

// The underscore is escaped too, so different inputs give different results: "a.b" becomes
// "a_2Eb", while a literal "a_2Eb" becomes "a_5F2Eb".
std::string escape_for_ini(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    // isalnum depends on the locale, so the 0x80 limit keeps bytes of non-ASCII letters escaped
    // under any locale.
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else out += fmt::format("_{:02X}", c);
  }
  return out;
}

std::optional<std::string> FileKeyring::get_password(const std::string &service, const std::string &user) {
  IniFile ini = IniFile::load(path_);
  auto stored = ini.get(escape_for_ini(service), escape_for_ini(user));
  // A missing entry is an empty result, whereas a damaged one throws.
  if (!stored) return std::nullopt;
  auto raw = b64decode(*stored);
  if (!raw) throw KeyringError("Stored value of " + service + " is not base64");
  return decrypt(*raw);
}

void FileKeyring::set_password(const std::string &service, const std::string &user, const std::string &password) {
  if (user.empty()) throw KeyringError("Username cannot be blank.");
  // Encrypt before loading: the first encryption may write the password hash to the file, and a
  // document loaded earlier would lack it and erase it on save. The leading line end puts the
  // base64 on the lines below the option name.
  std::string stored = "\n" + b64encode_lines(encrypt(password));
  IniFile ini = IniFile::load(path_);
  ini.set(escape_for_ini(service), escape_for_ini(user), stored);
  save(ini);
}

void FileKeyring::save(const IniFile &ini) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path_).parent_path();
  // A path without a folder part has an empty parent and means the current directory, so there is
  // nothing to create.
  if (!dir.empty() && !fs::is_directory(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("Cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  if (!path_exists(path_)) {
    // O_EXCL makes this fail if something appeared at the path since the check, so a file made by
    // someone else is not taken for a new one with mode 0600.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError("Cannot create " + path_);
    ::close(fd);
  }
  replace_file_atomically(ini.text(), path_);
}

std::string PlainFileKeyring::default_path() {
  std::string root;
  // An empty variable counts as unset, here and for HOME below.
  if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x) {
    root = x;
  } else {
    const char *home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      // The user database is the last resort; without an entry there, the root becomes
      // "/.local/share".
      if (passwd *pw = ::getpwuid(::getuid())) h = pw->pw_dir;
    }
    root = h + "/.local/share";
  }
  return root + "/python_keyring/keyring_pass.cfg";
}

CryptFileKeyring::CryptFileKeyring(std::string path, std::string file_password, std::string iv)
    : FileKeyring(std::move(path)), password_(std::move(file_password)), iv_(std::move(iv)) {
  // OpenSSL reads 16 bytes from the bare IV pointer without knowing its length, so a shorter
  // string would be read past its end.
  if (iv_.size() != 16) throw KeyringError("The keyring IV must be 16 bytes");
}

CryptFileKeyring::~CryptFileKeyring() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

// The file carries the crypt(3) hash of its password (the password is its own salt). Other
// sections of an existing file are kept: initialising must never drop stored entries.
void CryptFileKeyring::ensure_initialised() {
  IniFile ini = IniFile::load(path());
  // Only the presence of a hash is checked, not whether it fits password_. A wrong password shows
  // up later in decrypt, by the missing prefix.
  if (ini.get(kSettingSection, "crypted-password")) return;
  crypt_data data{};
  const char *hash = ::crypt_r(password_.c_str(), password_.c_str(), &data);
  if (!hash || hash[0] == '*') throw KeyringError("Cannot hash the keyring file password");
  ini.set(kSettingSection, "crypted-password", hash);
  // Wipe only after the hash has been stored, since it points into this buffer.
  OPENSSL_cleanse(&data, sizeof data);
  save(ini);
}

std::string CryptFileKeyring::cipher(bool enc, const std::string &in) {
  // Runs for decryption as well, so reading an entry can write to the file.
  ensure_initialised();
  // A 10-character password gets 22 zeros and makes a 32-byte key. One of 32 characters gets 32
  // more, and at 64 bytes no cipher matches.
  std::string key = password_ + std::string(32 - password_.size() % 32, '0');
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_cfb8() : key.size() == 24 ? EVP_aes_192_cfb8()
                        : key.size() == 32 ? EVP_aes_256_cfb8() : nullptr;
  if (!c) {
    OPENSSL_cleanse(key.data(), key.size());
    throw KeyringError("The keyring file password must be shorter than 32 characters");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  // CFB with 8-bit segments gives as many bytes as it takes; the extra 16 are only room, cut off
  // by the resize below.
  std::string out(in.size() + 16, '\0');
  int n = 0, fin = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), c, nullptr, u(key), u(iv_), enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &n, u(in),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + n, &fin) == 1;
  // Wiped before the result is checked, so the failure path leaves no key behind either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw KeyringError("AES-CFB failed");
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

std::string CryptFileKeyring::encrypt(const std::string &plain) {
  // Salt and IV are recorded as the package records them, though the cipher uses fixed ones.
  std::string salt(32, '\0'), iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), 32) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), 16) != 1) {
    throw KeyringError("No random bytes");
  }
  // The prefix is sealed with the password so that decrypt can recognise a correct key: "abc" is
  // encrypted as the six bytes "pw:abc".
  std::string sealed = cipher(true, kPwPrefix + plain);
  // The package's own record text: ", " and ": " separators, line ends escaped.
  auto field = [](const std::string &b64) {
    std::string out = "\"";
    // Base64 has no quotes or backslashes, so the line end is the one character that needs
    // escaping in JSON.
    for (char ch : b64) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out + "\"";
  };
  return "{\"salt\": " + field(b64_field(salt)) + ", \"IV\": " + field(b64_field(iv)) +
         ", \"password_encrypted\": " + field(b64_field(sealed)) + "}";
}

std::string CryptFileKeyring::decrypt(const std::string &stored) {
  // With exceptions turned off, bad JSON comes back as a discarded value and ends in the same
  // KeyringError as a record of the wrong shape. The salt and IV fields are not read.
  auto record = nlohmann::json::parse(stored, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("password_encrypted") ||
      !record["password_encrypted"].is_string()) {
    throw KeyringError("Stored keyring record is not valid");
  }
  auto sealed = b64decode(record["password_encrypted"].get<std::string>());
  if (!sealed) throw KeyringError("Stored keyring record is not valid");
  std::string plain = cipher(false, *sealed);
  // CFB has no integrity check, so a wrong password yields garbage rather than an error, and the
  // prefix is the test. Text shorter than three bytes fails it too, as compare clips the range.
  if (plain.compare(0, 3, kPwPrefix) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw KeyringError("Incorrect keyring file password");
  }
  return plain.substr(3);
}

}  // namespace common_utils
