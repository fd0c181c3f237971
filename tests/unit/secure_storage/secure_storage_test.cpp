// Crypt key, key mixing and token layout, checked against an independent implementation
// (python3-cryptography) and against the settings file that supplies the shared values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "secure_storage.hpp"
#include "test_env.hpp"

using namespace secure_storage;

namespace {

// The loop variable is unsigned because a plain char may be signed, and a byte such as 0xf0 would
// then shift to a negative index into the digit table.
std::string hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes two digits at a time and ignores an odd one at the end. stoi throws if a pair doesn't
// start with a hex digit, so an error text from the script usually stops the test here.
Bytes unhex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// 64 hex digits, a key of 32 bytes.
const char *kFallbackHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A full set of valid settings in their text form. Tests replace a single entry to isolate one
// fault, or pass another counter block. The two labels are repeated in reference(), so a change
// here must be made there as well.
std::map<std::string, std::string> values(const std::string &counter = "0123456789abcdeffedcba9876543210") {
  return {{"fallback_key", kFallbackHex}, {"enc_label", "xqz"}, {"auth_label", "vwpk"},
          {"counter_block", counter}, {"keyring_iv", "000102030405060708090a0b0c0d0e0f"}};
}

// Runs the reference script; returns its trimmed output.
std::string reference(const std::string &op, const Bytes &key, const std::string &counter_hex, const Bytes &data) {
  std::string out;
  // Key and data travel as hex because raw bytes, zero bytes above all, can't pass through command
  // line arguments.
  int rc = kvtest::run({"/usr/bin/python3", kvtest::source_dir() + "/tests/unit/secure_storage/token_layout_ref.py",
                        op, hex(key), "xqz", "vwpk", counter_hex, hex(data)},
                       &out);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void.
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(CryptoSettings, ReadsEveryValueFromTheSettingsFile) {
  ASSERT_TRUE(kvtest::in_sandbox());
  ::mkdir("/etc/kalvor", 0755);
  // This writes to the real default path, which is why the test insists on the sandbox. The
  // counter block mixes upper and lower case digits to show that both decode to the same bytes.
  kvtest::write_file(kCryptoConfPath,
                     std::string("[crypto]\nfallback_key = ") + kFallbackHex +
                         "\nenc_label = xqz\nauth_label = vwpk\ncounter_block = 0123456789ABCDEFfedcba9876543210\n"
                         "keyring_iv = 000102030405060708090a0b0c0d0e0f\n",
                     0600);
  CryptoSettings s = CryptoSettings::load();
  EXPECT_EQ(hex(s.fallback_key()), kFallbackHex);
  EXPECT_EQ(s.enc_label(), "xqz");
  EXPECT_EQ(s.auth_label(), "vwpk");
  EXPECT_EQ(hex(s.counter_block()), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(hex(s.keyring_iv()), "000102030405060708090a0b0c0d0e0f");
  ::unlink(kCryptoConfPath);
}

TEST(CryptoSettings, MissingFileOrKeyOrBadValueIsAnErrorNamingFileAndKey) {
  kvtest::TempDir dir;
  try {
    CryptoSettings::load(dir / "absent.conf");
    FAIL();
  } catch (const SettingsError &e) {
    EXPECT_NE(std::string(e.what()).find(dir / "absent.conf"), std::string::npos) << e.what();
  }
  kvtest::write_file(dir / "c.conf", "[crypto]\nenc_label = xqz\n");
  // Loading succeeds even though most keys are absent. A value is checked when its accessor is
  // called, so one missing key doesn't block the use of the others.
  CryptoSettings s = CryptoSettings::load(dir / "c.conf");
  EXPECT_EQ(s.enc_label(), "xqz");
  try {
    s.fallback_key();
    FAIL();
  } catch (const SettingsError &e) {
    std::string what = e.what();
    EXPECT_NE(what.find("fallback_key"), std::string::npos) << what;
    EXPECT_NE(what.find(dir / "c.conf"), std::string::npos) << what;
  }
  // In order: a key too short, a key with non-hex digits, a label in capitals, a label of four
  // letters where three are expected, a label containing a digit, and a counter block of 17 bytes
  // instead of 16.
  struct Case {
    std::string key, value;
  } bad[] = {{"fallback_key", "0011"},      {"fallback_key", std::string(64, 'g')},
             {"enc_label", "XQZ"},          {"enc_label", "abcd"},
             {"auth_label", "ab1d"},        {"counter_block", "00112233445566778899aabbccddeeff00"}};
  for (const auto &c : bad) {
    auto v = values();
    v[c.key] = c.value;
    // Built outside EXPECT_THROW, so construction itself must accept the bad value. The accessors
    // then run in turn, and since the other entries are valid, the exception comes from the
    // altered one.
    auto st = CryptoSettings::from_values(v);
    EXPECT_THROW({
      st.fallback_key();
      st.enc_label();
      st.auth_label();
      st.counter_block();
    }, SettingsError) << c.key << "=" << c.value;
  }
}

TEST(CryptoSettings, ServiceAccountPasswordFromItsOwnSectionAndNeverInAnError) {
  kvtest::TempDir dir;
  // The section is spelled with capitals here and in lower case in the later files, so section
  // names are matched without regard to case.
  kvtest::write_file(dir / "c.conf", "[crypto]\nenc_label = xqz\n\n[Service_Account]\ndefault_password = qwmzrtplk\n", 0600);
  EXPECT_EQ(service_account_default_password(dir / "c.conf"), "qwmzrtplk");
  // Absent file, absent section, blank value: each names file and key, and no value leaks.
  kvtest::write_file(dir / "d.conf", "[crypto]\ndefault_password = qwmzrtplk\n[service_account]\n", 0600);
  kvtest::write_file(dir / "e.conf", "[service_account]\ndefault_password =\n", 0600);
  // In d.conf the password sits under [crypto] while [service_account] is empty, so finding it
  // would mean that sections were being ignored. That is also the file where a leak into the
  // message could show.
  for (std::string file : {dir / "absent.conf", dir / "d.conf", dir / "e.conf"}) {
    try {
      service_account_default_password(file);
      ADD_FAILURE() << file;
    } catch (const SettingsError &e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_EQ(what.find("qwmzrtplk"), std::string::npos) << what;
    }
  }
}

TEST(CryptKey, FileContentAsIsOrFallbackWhenMissing) {
  kvtest::TempDir dir;
  auto s = CryptoSettings::from_values(values());
  EXPECT_EQ(hex(get_key(s, dir / "missing")), kFallbackHex);
  // No trimming: the trailing newline is part of the key.
  kvtest::write_file(dir / "uuid", "3kTMd9x2QfnB7PwYcZr8Lh\n", 0600);
  EXPECT_EQ(get_key(s, dir / "uuid"), "3kTMd9x2QfnB7PwYcZr8Lh\n");
  // Exists but cannot be read.
  ::mkdir((dir / "isdir").c_str(), 0700);
  // A directory can't be read as a file even by root, which removing permissions would not
  // guarantee. Only a missing file leads to the fallback key; another read failure must throw, or
  // data would be handled under a different key without notice.
  try {
    get_key(s, dir / "isdir");
    FAIL();
  } catch (const CryptoError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read file with crypt key: ", 0), 0u) << e.what();
  }
}

TEST(KeyMixing, MatchesTheReferenceImplementation) {
  // The keys differ in length, 22 and 32 bytes and empty, so mixing must not depend on one fixed
  // size. Both labels are compared in one call, as two hex strings joined by a space.
  for (const Bytes &key : {Bytes("3kTMd9x2QfnB7PwYcZr8Lh"), unhex(kFallbackHex), Bytes()}) {
    EXPECT_EQ(hex(mix("xqz", key)) + " " + hex(mix("vwpk", key)),
              reference("mix", key, "00000000000000000000000000000000", ""));
  }
}

TEST(TokenLayout, EncryptsByteForByteLikeTheReference) {
  // The second counter block carries across all 128 bits after one block.
  for (const std::string counter : {"0123456789abcdeffedcba9876543210", "fffffffffffffffffffffffffffffffe"}) {
    auto s = CryptoSettings::from_values(values(counter));
    for (const Bytes &key : {Bytes("3kTMd9x2QfnB7PwYcZr8Lh"), unhex(kFallbackHex)}) {
      TokenCipher cipher(s, key);
      // 15, 16 and 17 lie around the block size, and 0 leaves nothing but the tag. The output
      // grows by exactly kTagSize, so there is no padding.
      for (size_t len : {0, 1, 15, 16, 17, 36, 100}) {
        Bytes plain;
        for (size_t i = 0; i < len; ++i) plain += static_cast<char>('a' + i % 26);
        Bytes value = cipher.encrypt(plain);
        EXPECT_EQ(value.size(), len + kTagSize);
        EXPECT_EQ(hex(value), reference("encrypt", key, counter, plain)) << "len " << len;
        EXPECT_EQ(cipher.decrypt(value), plain);
        EXPECT_EQ(value, cipher.encrypt(plain)) << "the token layout is deterministic";
      }
    }
  }
}

TEST(TokenLayout, DecryptsWhatTheReferenceWrote) {
  auto s = CryptoSettings::from_values(values());
  const Bytes key = "3kTMd9x2QfnB7PwYcZr8Lh";
  const Bytes token = "0b6d2f0e-8e54-4c1a-9a3b-55c1f0d7e2a9";  // 36 characters -> 100 bytes
  // Encrypting and decrypting with the same class could hide an error made in both directions, so
  // each side here reads what the other wrote.
  Bytes value = unhex(reference("encrypt", key, "0123456789abcdeffedcba9876543210", token));
  ASSERT_EQ(value.size(), 100u);
  EXPECT_EQ(TokenCipher(s, key).decrypt(value), token);
  // And the reference accepts ours.
  EXPECT_EQ(unhex(reference("decrypt", key, "0123456789abcdeffedcba9876543210", TokenCipher(s, key).encrypt(token))),
            token);
}

TEST(TokenLayout, TamperedValuesAndWrongKeysAreRejected) {
  auto s = CryptoSettings::from_values(values());
  TokenCipher right(s, "3kTMd9x2QfnB7PwYcZr8Lh");
  Bytes value = right.encrypt("0b6d2f0e-8e54-4c1a-9a3b-55c1f0d7e2a9");
  // The value is 36 bytes of encrypted token plus 64 more for the tag. The positions are the first
  // and last byte of the leading 36 and of the remaining 64, so a check that skipped either end
  // would show.
  for (size_t pos : {size_t{0}, size_t{35}, size_t{36}, size_t{99}}) {
    Bytes bad = value;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_THROW(right.decrypt(bad), CryptoError) << "bit flipped at " << pos;
  }
  try {
    TokenCipher(s, s.fallback_key()).decrypt(value);
    FAIL();
  } catch (const CryptoError &e) {
    // A wrong key gives the same message as altered data, so callers can't tell the two apart.
    EXPECT_STREQ(e.what(), "Ciphertext tampered with");
  }
  // 63 bytes is one less than the tag alone and must be refused as too short, while an encrypted
  // empty string, exactly 64 bytes, is valid.
  EXPECT_THROW(right.decrypt(value.substr(0, 63)), CryptoError);
  EXPECT_EQ(right.decrypt(right.encrypt("")), "");
}
