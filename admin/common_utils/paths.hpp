// Well-known places of the appliance shared by the administration tools.
#pragma once

namespace common_utils {

inline constexpr const char *ZRT_SHARE_PATH = "/kalvor";
inline constexpr const char *ETC_KALVOR_PATH = "/etc/kalvor";
inline constexpr const char *CONFIG_PATH = "/kalvor/.conf";
inline constexpr const char *MAPPING_DB_NAME = "web_mapping.db";
inline constexpr const char *MAPPING_DB_PATH = "/kalvor/.conf/web_mapping.db";
inline constexpr const char *SYNC_MAPPING_DB_PATH = "/kalvor/.conf/sync_mapping.db";
inline constexpr const char *SHARENAME_FILE = "/etc/kalvor/sharename.txt";

// Credentials at rest.
inline constexpr const char *CRYPT_FILE = "/kalvor/.conf/.local_uuid";
inline constexpr const char *SECURITY_KEY_FPATH = "/kalvor/.conf/.security_key";
// The default-passwords keyring lives with the system's configuration (one place for every tool).
inline constexpr const char *DEFAULT_PASSWORDS_KEYRING = "/etc/kalvor/default_crypted_pass.cfg";
inline constexpr const char *DEFAULT_PASSWORDS_SERVICE = "kalvor_brevane.default_passwords";
inline constexpr const char *AD_MAPPING_SERVICE = "kalvor_brevane.ad_user_mapping";
inline constexpr const char *AD_CRYPT_FNAME = "/kalvor/.conf/mapping_crypted_pass.cfg";
inline constexpr const char *DECRYPT_OLD_AD_PASSWORD_PROGRAM = "/usr/local/bin/kalvor/decrypt_old_ad_password";

}  // namespace common_utils
