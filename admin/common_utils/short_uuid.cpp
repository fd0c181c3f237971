/*
 * Makes random UUIDs with libuuid and writes them either in the usual hexadecimal form or as a
 * 22-character number in base 57.
 */
#include "short_uuid.hpp"

#include <cstring>
#include <uuid/uuid.h>

namespace common_utils {

std::string uuid4_text() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string short_uuid_of(const unsigned char (&uuid)[16]) {
  // Repeated division of the 128-bit number by 57, on its bytes (big-endian).
  unsigned char n[16];
  // The division below uses up its operand, so it works on a copy.
  std::memcpy(n, uuid, 16);
  const unsigned base = 57;
  std::string digits;
  for (;;) {
    bool zero = true;
    unsigned rem = 0;
    for (unsigned char &b : n) {
      // The remainder is at most 56, so cur is at most 56 * 256 + 255 = 14591 and the quotient at
      // most 255, which fits the byte.
      unsigned cur = (rem << 8) | b;
      b = static_cast<unsigned char>(cur / base);
      rem = cur % base;
      zero = zero && b == 0;
    }
    digits += kShortUuidAlphabet[rem];
    if (zero) break;
  }
  while (digits.size() < 22) digits += kShortUuidAlphabet[0];
  // Digits were produced lowest first, with the padding last, so reversing puts the padding in
  // front.
  return std::string(digits.rbegin(), digits.rend());
}

std::string short_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  return short_uuid_of(u);
}

}  // namespace common_utils
