// pwrecrypt and keydowngrade as programs, on real SQLite files, a real /etc/environment (in the
// sandbox's /etc overlay) and the real keyring files: every stored credential moves between
// the shared old key and the appliance's own key, or nothing changes at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials.hpp"
#include "reencryptor_utils.hpp"
#include "sqlite_db.hpp"
#include "storage_layout.hpp"
#include "test_env.hpp"
#include "tool_log.hpp"

using namespace common_utils;
using namespace reencryptor_utils;
using secure_storage::CryptoSettings;
using secure_storage::SecureStorage;
using secure_storage::TokenCipher;

namespace {

const std::string kProxy = "http_proxy=http://user:Pr0xyPass@proxy.corp:3128\n";
const std::string kAccess = "0f3c9a55-7e1d-4c2b-9d8e-1234567890ab";
const std::string kProxyPassword = "Pr0xyPass";
const std::string kAdPassword = "Ad-Adm1n!pw";

CryptoSettings settings() { return CryptoSettings::load(); }

std::string tool(const std::string &name) { return kvtest::binary_dir() + "/admin/" + name + "/" + name; }

int run_tool(const std::string &name, std::vector<std::string> args = {}) {
  args.insert(args.begin(), tool(name));
  return kvtest::run(args);
}

struct Row {
  std::string proxy_password, access_token, refresh_token, ad_password;
};

class Reencrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox());
    for (const char *p : {CRYPT_FILE, CONFIG_DB_PATH, MAPPING_DB_PATH, PROXY_TOUCH_FILE, SECURITY_KEY_FPATH, AD_CRYPT_FNAME,
                          "/var/log/kalvor_pwrecrypt.log", "/var/log/kalvor_keydowngrade.log"}) {
      ::unlink(p);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::mkdir(CONFIG_PATH, 0755);
    ::mkdir("/etc/kalvor", 0755);
    kvtest::write_file(secure_storage::kCryptoConfPath,
                       "[crypto]\nfallback_key = 00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
                       "enc_label = xqz\nauth_label = vwpk\ncounter_block = 0123456789abcdeffedcba9876543210\n"
                       "keyring_iv = 000102030405060708090a0b0c0d0e0f\n",
                       0600);
    setup_tool_logging(home_.path() + "/test.log");
  }

  // A configuration database as the synchronisation service writes it, under `key`.
  void make_config_db(const std::string &key, const Row &row) {
    Database db(CONFIG_DB_PATH, true);
    db.exec("CREATE TABLE configuration (id INTEGER PRIMARY KEY, device_name TEXT, proxy_password encrypted, "
            "access_token encrypted, refresh_token encrypted, ad_password encrypted)");
    TokenCipher c(settings(), key);
    auto enc = [&](const std::string &v) -> DbParam { return v.empty() ? DbParam(std::string()) : DbParam(as_blob(c.encrypt(v))); };
    for (int i = 0; i < 2; ++i) {
      db.exec("INSERT INTO configuration (device_name, proxy_password, access_token, refresh_token, ad_password) "
              "VALUES ('box', ?, ?, ?, ?)",
              {enc(row.proxy_password), enc(row.access_token), enc(row.refresh_token), enc(row.ad_password)});
    }
  }

  void make_mapping_db(const std::string &mode) {
    Database db(MAPPING_DB_PATH, true);
    db.exec("CREATE TABLE mapping_config (mode TEXT, workgroup TEXT, workgroup_admin_username TEXT)");
    db.exec("INSERT INTO mapping_config VALUES (?, 'CORP', 'admin@corp.example')", {mode});
  }

  // Every row's four columns decrypted under `key`.
  std::vector<Row> rows_under(const std::string &key) {
    Database db(CONFIG_DB_PATH);
    TokenCipher c(settings(), key);
    std::vector<Row> out;
    for (auto &r : db.query("SELECT proxy_password, access_token, refresh_token, ad_password FROM configuration")) {
      auto dec = [&](const DbValue &v) { return v.is_empty() ? std::string() : c.decrypt(v.bytes); };
      out.push_back({dec(r[0]), dec(r[1]), dec(r[2]), dec(r[3])});
    }
    return out;
  }

  std::string log(const char *name) { return kvtest::read_file(std::string("/var/log/kalvor_") + name + ".log"); }

  void expect_no_secret_in(const std::string &text) {
    for (const auto &s : {kAccess, kProxyPassword, kAdPassword}) EXPECT_EQ(text.find(s), std::string::npos) << s;
  }

  kvtest::TempDir home_;
};

const Row kRow{kProxyPassword, kAccess, "", kAdPassword};

}  // namespace

TEST_F(Reencrypt, MigrationMovesEveryCredentialToTheNewKey) {
  const std::string old_key = settings().fallback_key();
  make_config_db(old_key, kRow);
  make_mapping_db("AD");
  ASSERT_EQ(set_keyring_password(AD_MAPPING_SERVICE, "admin@corp.example", kAdPassword), 0);
  SecureStorage(settings()).encrypt_to_file(PROXY_SERVER_FILE, kProxy, old_key);

  ASSERT_EQ(run_tool("pwrecrypt", {"--migration_mode"}), 0) << log("pwrecrypt");
  std::string key = kvtest::read_file(CRYPT_FILE);
  ASSERT_EQ(key.size(), 22u);
  for (const Row &r : rows_under(key)) {
    EXPECT_EQ(r.proxy_password, kProxyPassword);
    EXPECT_EQ(r.access_token, kAccess);
    EXPECT_EQ(r.refresh_token, "");
    EXPECT_EQ(r.ad_password, kAdPassword);
  }
  EXPECT_EQ(SecureStorage(settings()).decrypt_file(PROXY_SERVER_FILE), kProxy);
  EXPECT_EQ(get_keyring_password(AD_MAPPING_SERVICE, "admin@corp.example"), kAdPassword);
  for (const char *p : {CONFIG_DB_PATH, PROXY_SERVER_FILE}) EXPECT_FALSE(kvtest::exists(std::string(p) + ".enc_bak"));
  std::string text = log("pwrecrypt");
  for (const char *line : {"Re-encrypting passwords in migration mode", "Generating local uuid", "Backuped /kalvor/.conf/config.db",
                           "refresh_token is empty, nothing to re-encrypt", "Successfully encrypted password for admin@corp.example",
                           "Successfully finished re-encryption"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  expect_no_secret_in(text);

  // keydowngrade brings everything back under the old key and removes the crypt key file.
  ASSERT_EQ(run_tool("keydowngrade"), 0) << log("keydowngrade");
  EXPECT_FALSE(kvtest::exists(CRYPT_FILE));
  for (const Row &r : rows_under(old_key)) EXPECT_EQ(r.access_token, kAccess);
  EXPECT_EQ(SecureStorage(settings()).decrypt_file(PROXY_SERVER_FILE), kProxy);
  EXPECT_NE(log("keydowngrade").find("Successfully re-encrypted data with old keys!"), std::string::npos);
  expect_no_secret_in(log("keydowngrade"));
}

// A value that cannot be decrypted anywhere in the run leaves every file as it was.
TEST_F(Reencrypt, AnyFailureRestoresEveryFileAndDropsTheNewKey) {
  struct Case {
    const char *name;
    bool tamper_token, tamper_proxy;
  };
  for (const Case &c : {Case{"tampered access_token", true, false}, Case{"tampered proxy file", false, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string old_key = settings().fallback_key();
    make_config_db(old_key, kRow);
    make_mapping_db("LOCAL");
    if (c.tamper_token) {
      Database db(CONFIG_DB_PATH);
      db.exec("UPDATE configuration SET access_token = ? WHERE id = 1",
              {as_blob(TokenCipher(settings(), "another key").encrypt(kAccess))});
    }
    std::string proxy = SecureStorage(settings()).encrypt(kProxy, old_key);
    if (c.tamper_proxy) proxy[20] ^= 1;
    secure_storage::write_binary_file(PROXY_SERVER_FILE, proxy);
    std::string db_before = kvtest::read_file(CONFIG_DB_PATH), env_before = kvtest::read_file(PROXY_SERVER_FILE);

    EXPECT_EQ(run_tool("pwrecrypt", {"-m"}), 1);
    EXPECT_EQ(kvtest::read_file(CONFIG_DB_PATH), db_before);
    EXPECT_EQ(kvtest::read_file(PROXY_SERVER_FILE), env_before);
    EXPECT_FALSE(kvtest::exists(CRYPT_FILE));
    std::string text = log("pwrecrypt");
    EXPECT_NE(text.find("Failed to re-encrypt passwords:"), std::string::npos) << text;
    EXPECT_NE(text.find("Restored backup /kalvor/.conf/config.db"), std::string::npos) << text;
    expect_no_secret_in(text);
  }
}

TEST_F(Reencrypt, ModesThatChangeNothing) {
  // Service start with a crypt key: nothing to do.
  kvtest::write_file(CRYPT_FILE, "Wq8NbJ3sYkTr6mPdXa2cVe");
  make_config_db(settings().fallback_key(), kRow);
  std::string db_before = kvtest::read_file(CONFIG_DB_PATH);
  EXPECT_EQ(run_tool("pwrecrypt", {"-s"}), 0);
  EXPECT_EQ(kvtest::read_file(CRYPT_FILE), "Wq8NbJ3sYkTr6mPdXa2cVe");
  EXPECT_EQ(kvtest::read_file(CONFIG_DB_PATH), db_before);
  EXPECT_NE(log("pwrecrypt").find("UUID was already generated, no need to re-encrypt passwords"), std::string::npos);
  // No mode, and a wrong option.
  EXPECT_EQ(run_tool("pwrecrypt"), 1);
  EXPECT_NE(log("pwrecrypt").find("Script mode should be specified, use --help to find available modes"), std::string::npos);
  EXPECT_EQ(run_tool("pwrecrypt", {"--bogus"}), 2);
  EXPECT_EQ(run_tool("pwrecrypt", {"--help"}), 0);
  // keydowngrade without a crypt key file.
  ::unlink(CRYPT_FILE);
  EXPECT_EQ(run_tool("keydowngrade"), 1);
  EXPECT_EQ(kvtest::read_file(CONFIG_DB_PATH), db_before);
  EXPECT_NE(log("keydowngrade").find("Local uuid does not exists, will not re-encrypt"), std::string::npos);
}

TEST_F(Reencrypt, FreshDeployAndProxyMarker) {
  // No tables: only the new key.
  Database(CONFIG_DB_PATH, true);
  EXPECT_EQ(run_tool("pwrecrypt", {"--migration_mode"}), 0);
  EXPECT_EQ(kvtest::read_file(CRYPT_FILE).size(), 22u);
  EXPECT_NE(log("pwrecrypt").find("Do not need to perform re-encryption for fresh deploy"), std::string::npos);

  // With the marker, /etc/environment is plain text and is neither read nor written.
  SetUp();
  make_config_db(settings().fallback_key(), kRow);
  make_mapping_db("LOCAL");
  kvtest::write_file(PROXY_TOUCH_FILE, "");
  kvtest::write_file(PROXY_SERVER_FILE, kProxy);
  EXPECT_EQ(run_tool("pwrecrypt", {"-s"}), 0) << log("pwrecrypt");
  EXPECT_EQ(kvtest::read_file(PROXY_SERVER_FILE), kProxy);
  EXPECT_NE(log("pwrecrypt").find("Proxy encryption disabled, won't re-encrypt"), std::string::npos);
  EXPECT_NE(log("pwrecrypt").find("Not AD mode, don't re-encrypt ad admin password"), std::string::npos);
}

TEST_F(Reencrypt, UpgradeMovesTheOldStyleAdPasswordIntoTheKeyring) {
  kvtest::write_file(CRYPT_FILE, "Wq8NbJ3sYkTr6mPdXa2cVe");
  make_mapping_db("AD");
  kvtest::write_file(AD_CRYPT_FNAME, "old-style encrypted bytes");
  ::mkdir("/usr/local/bin/kalvor", 0755);
  // The synchronisation service's helper that decrypts the old-style file.
  kvtest::write_file(DECRYPT_OLD_AD_PASSWORD_PROGRAM, "#!/bin/sh\necho '  " + kAdPassword + "  '\n", 0755);
  EXPECT_EQ(run_tool("pwrecrypt", {"--upgrade_mode"}), 0) << log("pwrecrypt");
  EXPECT_EQ(get_keyring_password(AD_MAPPING_SERVICE, "admin@corp.example"), kAdPassword);
  EXPECT_FALSE(kvtest::exists(AD_CRYPT_FNAME));
  EXPECT_FALSE(kvtest::exists(std::string(AD_CRYPT_FNAME) + ".enc_bak"));
  expect_no_secret_in(log("pwrecrypt"));

  // The helper has nothing: the run fails and the old-style file stays.
  kvtest::write_file(AD_CRYPT_FNAME, "old-style encrypted bytes");
  kvtest::write_file(DECRYPT_OLD_AD_PASSWORD_PROGRAM, "#!/bin/sh\necho None\n", 0755);
  EXPECT_EQ(run_tool("pwrecrypt", {"-u"}), 1);
  EXPECT_EQ(kvtest::read_file(AD_CRYPT_FNAME), "old-style encrypted bytes");
  EXPECT_NE(log("pwrecrypt").find("Crypt file not found /kalvor/.conf/mapping_crypted_pass.cfg."), std::string::npos);
  // Without a crypt key file the upgrade cannot run.
  ::unlink(CRYPT_FILE);
  EXPECT_EQ(run_tool("pwrecrypt", {"-u"}), 1);
}
