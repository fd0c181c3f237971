// The secure-storage file layout, against python3-cryptography and its tamper rules.
#include <gtest/gtest.h>

#include "ref.hpp"
#include "storage_layout.hpp"

using namespace secure_storage;

namespace {

// Checks the encrypted value layout of prefix, ciphertext and tag, first against the Python
// implementation, then against altered and shortened values, and last through files and the choice
// of key. Each storage object gets the path of a key file that may not exist, and calls without an
// explicit key depend on it.
CryptoSettings settings() {
  return CryptoSettings::from_values({{"fallback_key", "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                                      {"enc_label", "xqz"},
                                      {"auth_label", "vwpk"},
                                      {"counter_block", "0123456789abcdeffedcba9876543210"}});
}

// Returns the message of a CryptoError, or an empty string when decryption succeeds, so tests can
// tell the reasons for refusal apart.
std::string error_of(const SecureStorage &s, const Bytes &v, const Bytes &key) {
  try {
    s.decrypt(v, key);
    return "";
  } catch (const CryptoError &e) {
    return e.what();
  }
}

}  // namespace

TEST(StorageLayout, RoundTripsWithTheIndependentImplementation) {
  kvtest::TempDir dir;
  SecureStorage s(settings(), dir / "no_crypt_file");
  const Bytes key = "Wq8NbJ3sYkTr6mPdXa2cVe";
  // Encryption and authentication use separate keys, each mixed from its own label and the same
  // base key. The script receives them ready-made.
  std::string enc = hex(mix("xqz", key)), auth = hex(mix("vwpk", key));
  for (std::string plain : {std::string("http_proxy=http://u:p@proxy:3128\n"), std::string(), std::string(5000, 'q')}) {
    Bytes value = s.encrypt(plain, key);
    // A 16-byte prefix and a 64-byte tag surround the text, which is not padded: an empty text
    // gives 80 bytes.
    EXPECT_EQ(value.size(), 16 + plain.size() + 64);
    EXPECT_EQ(unhex(ref({"storage-decrypt", enc, auth}, hex(value))), plain);
    EXPECT_EQ(s.decrypt(unhex(ref({"storage-encrypt", enc, auth}, hex(plain))), key), plain);
  }
  EXPECT_NE(s.encrypt("same", key), s.encrypt("same", key)) << "every encryption has its own prefix";
}

TEST(StorageLayout, TamperingAndShortValuesAreRefused) {
  kvtest::TempDir dir;
  SecureStorage s(settings(), dir / "no_crypt_file");
  const Bytes key = "k";
  Bytes value = s.encrypt("proxy settings", key);
  // The text has 14 bytes, so the value has 94. The offsets are the first and last byte of the
  // prefix (0, 15), the ciphertext (16, 29) and the tag (30, 93).
  for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{29}, value.size() - 64, value.size() - 1}) {
    Bytes bad = value;
    bad[at] ^= 0x01;
    EXPECT_EQ(error_of(s, bad, key), "Ciphertext tampered with") << "bit flipped at " << at;
  }
  // 40 bytes are fewer than the tag alone, and this is reported as tampering too.
  EXPECT_EQ(error_of(s, value.substr(0, 40), key), "Ciphertext tampered with");
  // 6 bytes before a valid tag: authentic but shorter than a prefix.
  Bytes six = "sixsix";
  Bytes short_value = six + hmac_sha_512(mix("vwpk", key), six);
  ASSERT_EQ(short_value.size(), 70u);
  // The tag is checked first and passes; only then do the 6 bytes left of 70 turn out to be fewer
  // than 16.
  EXPECT_EQ(error_of(s, short_value, key), "Ciphertext too short");
}

TEST(StorageLayout, FallbackKeyUntilTheCryptKeyFileExists) {
  kvtest::TempDir dir;
  std::string crypt_file = dir / ".local_uuid";
  SecureStorage s(settings(), crypt_file);
  Bytes under_fallback = s.encrypt("value");
  EXPECT_EQ(s.decrypt(under_fallback), "value");
  EXPECT_EQ(s.decrypt(under_fallback, settings().fallback_key()), "value");
  kvtest::write_file(crypt_file, "Wq8NbJ3sYkTr6mPdXa2cVe");
  // The storage object is older than the key file, yet key() now gives the file's key, so the
  // choice is made at each use. Values stored under the fallback key can no longer be read with
  // it.
  EXPECT_EQ(error_of(s, under_fallback, s.key()), "Ciphertext tampered with");
  // Files and JSON.
  s.save_encrpyted_json({{"http_proxy", "http://proxy:3128"}}, dir / "proxy.json");
  EXPECT_EQ(s.load_encrypted_json(dir / "proxy.json")["http_proxy"], "http://proxy:3128");
  EXPECT_EQ(kvtest::read_file(dir / "proxy.json").find("proxy:3128"), std::string::npos);
}
