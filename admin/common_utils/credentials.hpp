// Credential routines of the administration tools: the crypt key file, the process's crypt-file
// keyring, the security-key file and the Fernet password scheme of keyring entries, and the
// plain-file keyring entries that hold those tokens.
#pragma once

#include <optional>
#include <string>

#include "keyring.hpp"
#include "paths.hpp"

namespace common_utils {

// The crypt key file's whole content. Throws FileError when it is missing or unreadable.
std::string get_crypt_file_password(const std::string &crypt_file = CRYPT_FILE);

// The process's single crypt-file keyring. The first call decides path and file password (by
// default the crypt key, read now); later calls return the same object whatever they pass.
CryptFileKeyring &get_keyring(const std::string &path, const std::optional<std::string> &file_password = std::nullopt);

// Creates the security-key file (32 random bytes, mode 0600) when it does not exist; an
// existing file is used as it is, even when empty.
void create_security_key_file(const std::string &path = SECURITY_KEY_FPATH);
// URL-safe base64 of the lower-case hex MD5 of the file's content: a 44-character Fernet key.
std::string get_encryption_key(const std::string &path = SECURITY_KEY_FPATH);
std::string encrypt_password(const std::string &password, const std::string &key_file = SECURITY_KEY_FPATH);
// Throws FernetError on a token that was not made with this key.
std::string decrypt_password(const std::string &token, const std::string &key_file = SECURITY_KEY_FPATH);

// Stores the password's Fernet token in the plain-file keyring. 0 on success, 1 on failure
// (logged, never thrown).
int set_keyring_password(const std::string &service, const std::string &user, const std::string &password);
// The password back from its token; nothing on any failure (logged).
std::optional<std::string> get_keyring_password(const std::string &service, const std::string &user);

// Runs the synchronisation service's helper that decrypts the old-style AD password file.
// Throws on failure, "Crypt file not found /kalvor/.conf/mapping_crypted_pass.cfg." when the
// helper has nothing to give.
std::string decrypt_old_ad_password();

}  // namespace common_utils
