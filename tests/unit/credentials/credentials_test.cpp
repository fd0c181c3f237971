// Keyring files, Fernet tokens and short UUIDs, checked both ways against Debian's own
// implementations (python3-cryptography, python3-keyrings.alt, python3-shortuuid).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials.hpp"
#include "fernet.hpp"
#include "file_ops.hpp"
#include "ini_file.hpp"
#include "ref.hpp"
#include "short_uuid.hpp"
#include "tool_log.hpp"

using namespace common_utils;

namespace {

// Checks that secrets written by this code can be read by the Python packages and the other way
// round. The fixture prepares a fresh HOME, removes the security key and writes the crypto
// settings; a test then creates the key where it needs one and compares both sides through ref().
// Passwords in the plain keyring are Fernet tokens under the security key, while the encrypted
// keyring takes its own file password and IV. Paths such as /etc/kalvor are fixed, so the tests
// need the sandbox and cannot run side by side in it.
const char *kIvHex = "000102030405060708090a0b0c0d0e0f";

// Each test gets its own HOME (plain keyring), /kalvor/.conf (security key) and settings.
class Credentials : public ::testing::Test {
 protected:
  // The key file is removed so that no test inherits the key of an earlier one, and XDG_DATA_HOME
  // is unset so that the keyring path follows from HOME.
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox());
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::mkdir(CONFIG_PATH, 0755);
    ::unlink(SECURITY_KEY_FPATH);
    ::mkdir("/etc/kalvor", 0755);
    kvtest::write_file("/etc/kalvor/crypto.conf",
                       std::string("[crypto]\nfallback_key = 00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
                                   "enc_label = xqz\nauth_label = vwpk\ncounter_block = 0123456789abcdeffedcba9876543210\n"
                                   "keyring_iv = ") + kIvHex + "\n",
                       0600);
    // Logging goes to a file of this test, which log_text() reads back to look for messages and
    // leaked secrets.
    setup_tool_logging(log_.path() + "/tool.log");
  }
  std::string keyring_file() const { return home_.path() + "/.local/share/python_keyring/keyring_pass.cfg"; }
  std::string log_text() const { return kvtest::read_file(log_.path() + "/tool.log"); }
  kvtest::TempDir home_, log_;
};

}  // namespace

TEST_F(Credentials, FernetTokensInteroperateBothWays) {
  create_security_key_file();
  std::string key = get_encryption_key();
  // Base64 turns 32 bytes into 11 groups of four characters, the last one padded, which makes 44.
  EXPECT_EQ(key.size(), 44u);
  // The samples cover shell and quote characters, an empty text, one much longer than a cipher
  // block, and multi-byte text with a line break.
  for (std::string plain : {std::string("pa$$w\"o'rd"), std::string(""), std::string(1000, 'z'), std::string("ünï\ncode")}) {
    std::string ours = encrypt_password(plain);
    EXPECT_EQ(ref({"fernet-decrypt", key}, ours), plain);
    EXPECT_EQ(decrypt_password(ref({"fernet-encrypt", key}, plain)), plain);
  }
  // Tampered or foreign tokens are refused.
  std::string token = encrypt_password("x");
  // Swapping between A and B guarantees a change while the token stays valid base64. Character 20
  // starts at bit 120, which is byte 15 and lies in the IV, so the signature has to catch it.
  token[20] = token[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW(decrypt_password(token), FernetError);
  EXPECT_THROW(decrypt_password("not a token"), FernetError);
}

TEST_F(Credentials, SecurityKeyFileIsMadeOnceAndKeptWhateverItHolds) {
  create_security_key_file();
  struct stat st {};
  ASSERT_EQ(::stat(SECURITY_KEY_FPATH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string first = kvtest::read_file(SECURITY_KEY_FPATH);
  // The second call must leave the file alone: a new key would make every token stored under the
  // old one unreadable.
  create_security_key_file();
  EXPECT_EQ(kvtest::read_file(SECURITY_KEY_FPATH), first);
  // An existing empty file is used as it is: the key is the MD5 of nothing.
  kvtest::write_file(SECURITY_KEY_FPATH, "");
  create_security_key_file();
  EXPECT_EQ(get_encryption_key(), "ZDQxZDhjZDk4ZjAwYjIwNGU5ODAwOTk4ZWNmODQyN2U=");
}

TEST_F(Credentials, PlainKeyringFileIsTheDebianPackagesFile) {
  // Ours -> the package.
  ASSERT_EQ(set_keyring_password("smb_config", "kalvor_smb_admin_reserved", "first-secret"), 0);
  // The package knows nothing of the security key, so it returns the stored token, which still has
  // to be decrypted.
  std::string token = ref({"plain-get", keyring_file(), "smb_config", "kalvor_smb_admin_reserved"});
  EXPECT_EQ(decrypt_password(token), "first-secret");
  std::string file = kvtest::read_file(keyring_file());
  EXPECT_EQ(file.find("first-secret"), std::string::npos) << "the keyring holds only the token";
  struct stat st {};
  ::stat(keyring_file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read and written back, the file comes out the same from our INI writer and from the package's.
  std::string ours_again = IniFile::load(keyring_file()).text();
  // This call overwrites the file, so our own rendering had to be taken before it.
  ref({"plain-rewrite", keyring_file()});
  EXPECT_EQ(kvtest::read_file(keyring_file()), ours_again);

  // The package -> ours, with names that need escaping, beside the entry above.
  ref({"plain-set", keyring_file(), "kalvor_brevane.ad_user_mapping", "admin@corp.example"},
      encrypt_password("second secret"));
  // The package stored a token made by encrypt_password, and get_keyring_password undoes both the
  // name escaping and the encryption.
  EXPECT_EQ(get_keyring_password("kalvor_brevane.ad_user_mapping", "admin@corp.example"), "second secret");
  EXPECT_EQ(get_keyring_password("smb_config", "kalvor_smb_admin_reserved"), "first-secret");
  // Overwriting keeps one entry; a missing one gives nothing and a log line.
  ASSERT_EQ(set_keyring_password("smb_config", "kalvor_smb_admin_reserved", "third"), 0);
  EXPECT_EQ(get_keyring_password("smb_config", "kalvor_smb_admin_reserved"), "third");
  EXPECT_FALSE(get_keyring_password("smb_config", "nobody"));
  std::string log = log_text();
  EXPECT_NE(log.find("Set the encrypted smb_config password for user kalvor_smb_admin_reserved from keyring"), std::string::npos);
  EXPECT_NE(log.find("Failed to get smb_config password for user nobody in keyring"), std::string::npos);
  // The log may name service and user, but no password may appear in it.
  for (const char *secret : {"first-secret", "second secret", "third"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Credentials, CryptFileKeyringInteroperatesWithThePackagesEncryptedBackend) {
  kvtest::TempDir dir;
  std::string path = dir / "default_crypted_pass.cfg";
  std::string file_password = short_uuid();
  // The IV is passed in and also given to the script, since both sides need the same one to read
  // each other's file.
  CryptFileKeyring ours(path, file_password, unhex(kIvHex));
  ours.set_password("kalvor_brevane.default_passwords", "kalvorservice", "Default!Pass");
  // The script reads the file password from the first input line; when setting an entry, the value
  // follows it.
  EXPECT_EQ(ref({"crypt-get", path, kIvHex, "kalvor_brevane.default_passwords", "kalvorservice"}, file_password + "\n"),
            "Default!Pass");
  ref({"crypt-set", path, kIvHex, "kalvor_brevane.default_passwords", "admin"}, file_password + "\nAdm1n pass");
  // This object was made before the package added the entry, so it must read the file again
  // instead of relying on what it saw earlier.
  EXPECT_EQ(ours.get_password("kalvor_brevane.default_passwords", "admin"), "Adm1n pass");
  EXPECT_EQ(ours.get_password("kalvor_brevane.default_passwords", "kalvorservice"), "Default!Pass");
  std::string file = kvtest::read_file(path);
  EXPECT_NE(file.find("[keyring-setting]\ncrypted-password = "), std::string::npos) << file;
  EXPECT_EQ(file.find("Default!Pass"), std::string::npos);
  // Another file password cannot read the entries.
  CryptFileKeyring wrong(path, short_uuid(), unhex(kIvHex));
  // A wrong file password raises an error, whereas a missing entry under the right one just gives
  // an empty result.
  EXPECT_THROW(wrong.get_password("kalvor_brevane.default_passwords", "admin"), KeyringError);
  EXPECT_FALSE(ours.get_password("kalvor_brevane.default_passwords", "absent"));
}

TEST_F(Credentials, GetKeyringKeepsTheFirstPathAndPasswordForTheProcess) {
  kvtest::TempDir dir;
  kvtest::write_file(CRYPT_FILE, "Wq8NbJ3sYkTr6mPdXa2cVe");
  // The first call in the process fixes path and password for good, so this test works only if
  // nothing called get_keyring before it.
  CryptFileKeyring &first = get_keyring(dir / "one.cfg");
  CryptFileKeyring &second = get_keyring(dir / "two.cfg", std::string("other"));
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.path(), dir / "one.cfg");
  first.set_password("svc", "user", "v");
  EXPECT_TRUE(kvtest::exists(dir / "one.cfg"));
  EXPECT_FALSE(kvtest::exists(dir / "two.cfg"));
  ::unlink(CRYPT_FILE);
  // Reading the password file directly fails once it is gone; there is no default to fall back on.
  EXPECT_THROW(get_crypt_file_password(), FileError);
}

TEST(ShortUuid, DecodesToARandomUuidWithThePackage) {
  for (int i = 0; i < 5; ++i) {
    std::string s = short_uuid();
    // The alphabet has 57 characters, and 22 is the smallest length whose combinations cover 128
    // bits: 21 characters reach only about 122.
    ASSERT_EQ(s.size(), 22u);
    // The UUID fills positions 0 to 35, so the version digit sits at 37 and the re-encoded text
    // starts at 39.
    std::string out = ref({"shortuuid-decode", s});
    // "<uuid> <version> <re-encoded>"
    EXPECT_EQ(out.substr(37, 1), "4") << out;
    EXPECT_EQ(out.substr(39), s) << out;
  }
  const unsigned char zero[16] = {};
  // Zero yields no digits of its own, so the result is all padding with the first character of the
  // alphabet.
  EXPECT_EQ(short_uuid_of(zero), std::string(22, '2'));
}
