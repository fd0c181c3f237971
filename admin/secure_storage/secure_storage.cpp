/*
 * Holds the cryptographic building blocks: reading the crypt key, deriving AES and HMAC keys from
 * it, and sealing values as tokens. get_key supplies the crypt key, and mix turns it into two
 * separate keys by way of two labels. TokenCipher keeps those keys for its lifetime, encrypts
 * before it authenticates, and checks the tag before it decrypts. Failures are thrown as
 * exceptions, except in read_whole_file, which returns an errno value.
 */
#include "secure_storage.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

namespace secure_storage {

namespace {
const unsigned char *u8(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

Bytes sha512(const Bytes &data) {
  Bytes out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(u8(data), data.size(), reinterpret_cast<unsigned char *>(out.data()));
  return out;
}
}  // namespace

int read_whole_file(const std::string &path, Bytes &out) {
  // Non-blocking open and a type check: a FIFO or device planted at a credential path must not
  // hang or feed the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  // The type is checked on the open descriptor, not on the path, so the file examined is the one
  // that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  out.clear();
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The buffer may have held key material, so it is overwritten with a call the compiler does not
  // optimise away.
  OPENSSL_cleanse(buf, sizeof buf);
  return err;
}

Bytes get_key(const CryptoSettings &settings, const std::string &crypt_file) {
  Bytes key;
  int err = read_whole_file(crypt_file, key);
  // Only a missing file selects the fallback. An unreadable one must fail, or data would be
  // processed under the wrong key without notice.
  if (err == ENOENT) return settings.fallback_key();
  if (err) throw CryptoError("Failed to read file with crypt key: " + crypt_file + ": " + std::strerror(err));
  return key;
}

// A three-letter label makes the second hash run over 64 + 13 * 3 = 103 bytes, a four-letter one
// over 116. Different labels thus give unrelated keys from the same crypt key.
Bytes mix(std::string_view label, const Bytes &crypt_key) {
  Bytes m = sha512(crypt_key);
  for (int i = 0; i < 13; ++i) m.append(label);
  Bytes digest = sha512(m);
  OPENSSL_cleanse(m.data(), m.size());
  return digest.substr(0, kAesKeySize);
}

Bytes hmac_sha_512(const Bytes &key, const Bytes &data) {
  Bytes out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), u8(data), data.size(),
            reinterpret_cast<unsigned char *>(out.data()), &len)) {
    throw CryptoError("HMAC-SHA-512 failed");
  }
  out.resize(len);
  return out;
}

Bytes aes128_ctr(const Bytes &key, const Bytes &initial_counter, const Bytes &data) {
  // OpenSSL takes the key and counter as bare pointers and reads 16 bytes from each, so the sizes
  // must be checked here.
  if (key.size() != kAesKeySize || initial_counter.size() != 16) throw CryptoError("Bad AES-CTR key or counter size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL's CTR mode increments the whole 16-byte block as one big-endian number.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, u8(key), u8(initial_counter)) != 1) {
    throw CryptoError("AES-CTR set-up failed");
  }
  Bytes out(data.size(), '\0');
  int len = 0, fin = 0;
  // Counter mode adds no padding, so the output is exactly as long as the input. Empty data skips
  // the update and yields an empty result.
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, u8(data),
                                         static_cast<int>(data.size())) != 1) {
    throw CryptoError("AES-CTR failed");
  }
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + len, &fin) != 1) {
    throw CryptoError("AES-CTR failed");
  }
  return out;
}

// Both labels and the counter block are fetched here, so a bad setting throws SettingsError at
// construction, before any value is handled.
TokenCipher::TokenCipher(const CryptoSettings &settings, const Bytes &crypt_key)
    : enc_key_(mix(settings.enc_label(), crypt_key)),
      auth_key_(mix(settings.auth_label(), crypt_key)),
      counter_(settings.counter_block()) {}

TokenCipher::~TokenCipher() {
  wipe(enc_key_);
  wipe(auth_key_);
}

Bytes TokenCipher::encrypt(const Bytes &plain) const {
  Bytes cipher = aes128_ctr(enc_key_, counter_, plain);
  // The tag covers the ciphertext, not the plaintext: 10 bytes of input give 10 + 64 = 74 bytes.
  return cipher + hmac_sha_512(auth_key_, cipher);
}

Bytes TokenCipher::decrypt(const Bytes &value) const {
  // Without this check the unsigned subtraction below would wrap around. A value of exactly 64
  // bytes passes and stands for an empty plaintext if its tag matches.
  if (value.size() < kTagSize) throw CryptoError("Ciphertext tampered with");
  Bytes cipher = value.substr(0, value.size() - kTagSize);
  Bytes expected = hmac_sha_512(auth_key_, cipher);
  // The comparison takes the same time wherever the first difference lies, unlike memcmp.
  if (CRYPTO_memcmp(expected.data(), value.data() + cipher.size(), kTagSize) != 0) {
    throw CryptoError("Ciphertext tampered with");
  }
  // Counter mode XORs with a key stream, so the encrypting function also decrypts.
  return aes128_ctr(enc_key_, counter_, cipher);
}

void wipe(std::string &secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace secure_storage
