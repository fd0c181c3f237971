/*
 * Encrypts and decrypts whole values and files in the layout with a random prefix. Each operation
 * takes the caller's crypt key or reads the one in force, derives the two working keys with mix,
 * and wipes its key copies when it is done with them. The file and JSON forms are thin layers over
 * encrypt and decrypt, with read_binary_file and write_binary_file doing the disk access. An
 * object keeps only settings and a path, no key.
 */
#include "storage_layout.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace secure_storage {

SecureStorage::SecureStorage(CryptoSettings settings, std::string crypt_file)
    : settings_(std::move(settings)), crypt_file_(std::move(crypt_file)) {}

Bytes SecureStorage::key() const { return get_key(settings_, crypt_file_); }

Bytes SecureStorage::encrypt(const std::string &plain, const std::optional<Bytes> &crypt_key) const {
  // This is a local copy, so wiping it below leaves the caller's key intact.
  Bytes key = crypt_key ? *crypt_key : this->key();
  Bytes enc_key = mix(settings_.enc_label(), key), auth_key = mix(settings_.auth_label(), key);
  wipe(key);
  Bytes prefix(kPrefixSize, '\0');
  // The prefix must be new for each call: repeating one under the same key would repeat the key
  // stream.
  if (RAND_bytes(reinterpret_cast<unsigned char *>(prefix.data()), kPrefixSize) != 1) {
    throw CryptoError("No random bytes for the prefix");
  }
  Bytes out = prefix + aes128_ctr(enc_key, prefix, plain);
  // The tag is computed over prefix and ciphertext before it is appended. Five bytes of plaintext
  // give 16 + 5 + 64 = 85 bytes.
  out += hmac_sha_512(auth_key, out);
  wipe(enc_key);
  wipe(auth_key);
  return out;
}

Bytes SecureStorage::decrypt(const Bytes &value, const std::optional<Bytes> &crypt_key) const {
  Bytes key = crypt_key ? *crypt_key : this->key();
  Bytes enc_key = mix(settings_.enc_label(), key), auth_key = mix(settings_.auth_label(), key);
  wipe(key);
  // The tag is checked before anything else is looked at: a short value cannot carry a valid tag.
  if (value.size() < kTagSize) throw CryptoError("Ciphertext tampered with");
  // Everything before the tag: for 85 bytes the body is 21, of which 16 are prefix and 5
  // ciphertext.
  size_t body = value.size() - kTagSize;
  Bytes expected = hmac_sha_512(auth_key, value.substr(0, body));
  wipe(auth_key);
  if (CRYPTO_memcmp(expected.data(), value.data() + body, kTagSize) != 0) {
    wipe(enc_key);
    throw CryptoError("Ciphertext tampered with");
  }
  // A valid tag does not prove there is a prefix. A TokenCipher value made with the same key and
  // labels carries a matching tag, and with 10 bytes of plaintext its body is only 10 long.
  if (body < kPrefixSize) {
    wipe(enc_key);
    throw CryptoError("Ciphertext too short");
  }
  Bytes plain = aes128_ctr(enc_key, value.substr(0, kPrefixSize), value.substr(kPrefixSize, body - kPrefixSize));
  wipe(enc_key);
  return plain;
}

void SecureStorage::encrypt_to_file(const std::string &path, const std::string &plain,
                                    const std::optional<Bytes> &crypt_key) const {
  // Encryption finishes before the file is opened and truncated, so a key or random number failure
  // leaves the old content in place.
  write_binary_file(path, encrypt(plain, crypt_key));
}

Bytes SecureStorage::decrypt_file(const std::string &path, const std::optional<Bytes> &crypt_key) const {
  return decrypt(read_binary_file(path), crypt_key);
}

void SecureStorage::save_encrpyted_json(const nlohmann::json &value, const std::string &path) const {
  std::string text = value.dump();
  encrypt_to_file(path, text);
  wipe(text);
}

nlohmann::json SecureStorage::load_encrypted_json(const std::string &path) const {
  Bytes plain = decrypt_file(path);
  // With exceptions switched off a parse failure returns a discarded value, which lets the
  // plaintext be wiped before the error is thrown.
  nlohmann::json value = nlohmann::json::parse(plain, nullptr, false);
  wipe(plain);
  if (value.is_discarded()) throw CryptoError("Decrypted content of " + path + " is not JSON");
  return value;
}

Bytes read_binary_file(const std::string &path) {
  Bytes data;
  if (int err = read_whole_file(path, data)) throw CryptoError("Cannot read " + path + ": " + std::strerror(err));
  return data;
}

void write_binary_file(const std::string &path, const Bytes &data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw CryptoError("Cannot open " + path + " for writing: " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    // write may accept only part of the data; the loop carries on from the first unwritten byte.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can change errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      throw CryptoError("Cannot write " + path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // fsync makes a delayed disk error show up here instead of being lost after a seemingly good
  // write.
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw CryptoError("Cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace secure_storage
