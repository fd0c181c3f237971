/*
 * Builds and opens Fernet tokens with OpenSSL. Both directions split the key text into a signing
 * and an encryption half; fernet_encrypt encrypts first and then signs the whole body, while
 * fernet_decrypt checks length, version and signature before it decrypts.
 */
#include "fernet.hpp"

#include <ctime>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base64.hpp"

namespace common_utils {

namespace {

struct Keys {
  std::string sign, enc;
  ~Keys() {
    OPENSSL_cleanse(sign.data(), sign.size());
    OPENSSL_cleanse(enc.data(), enc.size());
  }
};

Keys split_key(const std::string &key_text) {
  auto raw = urlsafe_b64decode(key_text);
  if (!raw || raw->size() != 32) throw FernetError("Fernet key must be 32 url-safe base64-encoded bytes.");
  Keys k{raw->substr(0, 16), raw->substr(16)};
  OPENSSL_cleanse(raw->data(), raw->size());
  return k;
}

std::string hmac256(const std::string &key, const std::string &data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string aes_cbc(bool enc, const std::string &key, const std::string &iv, const std::string &in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, u(key), u(iv), enc ? 1 : 0) != 1) {
    throw FernetError("AES-CBC set-up failed");
  }
  // Padding adds 1 to 16 bytes, so 5 bytes of text need 16 and 16 bytes need 32; the extra block
  // covers this, and the resize below cuts off what was not used.
  std::string out(in.size() + 16, '\0');
  int n = 0, fin = 0;
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, u(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) {
    throw FernetError("Invalid token");
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

}  // namespace

std::string fernet_encrypt(const std::string &key_text, const std::string &plain) {
  Keys k = split_key(key_text);
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), 16) != 1) throw FernetError("No random bytes");
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::string body(1, '\x80');
  // High byte first: i = 7 shifts by 56 bits, i = 0 by none.
  for (int i = 7; i >= 0; --i) body += static_cast<char>((now >> (8 * i)) & 0xff);
  body += iv + aes_cbc(true, k.enc, iv, plain);
  return urlsafe_b64encode(body + hmac256(k.sign, body));
}

std::string fernet_decrypt(const std::string &key_text, const std::string &token) {
  Keys k = split_key(key_text);
  auto raw = urlsafe_b64decode(token);
  // version + time + IV + at least one block + tag
  if (!raw || raw->size() < 1 + 8 + 16 + 16 + 32 || (*raw)[0] != '\x80' || (raw->size() - 57) % 16 != 0) {
    throw FernetError("Invalid token");
  }
  // Bytes 0-8 hold version and time, 9-24 the IV, and the ciphertext starts at 25. A 5-byte
  // password gives 16 bytes of ciphertext and 73 in all, the smallest size accepted. The time is
  // signed but not compared with the clock, so tokens do not expire here.
  std::string body = raw->substr(0, raw->size() - 32);
  std::string tag = hmac256(k.sign, body);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a tag matched.
  if (CRYPTO_memcmp(tag.data(), raw->data() + body.size(), 32) != 0) throw FernetError("Invalid token");
  return aes_cbc(false, k.enc, body.substr(9, 16), body.substr(25));
}

}  // namespace common_utils
