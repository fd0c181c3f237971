/*
 * Converts between bytes and base64 text using OpenSSL's block functions. The line-wrapped and
 * URL-safe forms are built on the plain encoder and decoder, so padding and length rules live in
 * one place.
 */
#include "base64.hpp"

#include <openssl/evp.h>

namespace common_utils {

std::string b64encode(const std::string &data) {
  // Each started group of 3 bytes gives 4 characters, plus one byte for the NUL that OpenSSL
  // appends: 5 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string b64encode_lines(const std::string &data) {
  std::string one = b64encode(data), out;
  // 100 characters become lines of 76 and 24; empty data gives no line at all.
  for (size_t i = 0; i < one.size(); i += 76) out += one.substr(i, 76) + "\n";
  return out;
}

std::string urlsafe_b64encode(const std::string &data) {
  std::string s = b64encode(data);
  for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::optional<std::string> b64decode(const std::string &text) {
  std::string clean;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  // '=' may stand only in the final run: "QQ==" passes, "Q=Q=" does not. Without any '=', `find`
  // gives `npos`, which is never the smaller value.
  if (pad > 2 || clean.find('=') < clean.size() - pad) return std::nullopt;
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // `EVP_DecodeBlock` counts padding as decoded zero bytes: "QQ==" gives 3, and taking off 2
  // leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> urlsafe_b64decode(const std::string &text) {
  std::string s = text;
  for (char &c : s) {
    // Refused here because `b64decode` would accept both characters.
    if (c == '+' || c == '/') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  return b64decode(s);
}

}  // namespace common_utils
