/*
 * Encodes log fields as key=value text that cannot break out of its line through the value.
 * append_field writes a value unchanged if is_bare accepts it, and otherwise passes it to quote,
 * which walks it character by character and uses the UTF-8 helpers to choose between copying and
 * escaping. clip works on raw text before encoding, so escapes can make the written field longer
 * than its limit.
 */
#include "logfmt.hpp"

#include <cstdio>

namespace logger {

// An empty value counts as bare and is written as "key=" with nothing after it.
bool is_bare(std::string_view value) {
  for (unsigned char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid.
size_t utf8_len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only code points past
  // 0x10ffff.
  if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Rejects longer encodings than needed, and surrogates: e0 80 af decodes to 0x2f, below 0x800,
  // so it is invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}
// Expects n from utf8_len, between 2 and 4; nothing is validated again here.
unsigned code_point(std::string_view s, size_t i, size_t n) {
  unsigned cp = static_cast<unsigned char>(s[i]) & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// Characters that are invisible or rearrange what a reader sees: C1 controls, line and paragraph
// separators, and the bidirectional controls.
bool needs_escape(std::string_view s, size_t i, size_t n) {
  unsigned cp = code_point(s, i, n);
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c;
}

std::string u_escape(unsigned cp) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  return buf;
}
}  // namespace

std::string clip(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // With max 10 and 12 ASCII bytes, 9 are kept and the note says 3 were cut. The note comes on top
  // of max.
  size_t keep = max > 0 ? max - 1 : 0;
  // Back off to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "...[" + std::to_string(text.size() - keep) + " bytes cut]";
  return out;
}

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    size_t n = utf8_len(value, i);
    if (n > 1 && needs_escape(value, i, n)) {
      out += u_escape(code_point(value, i, n));
      i += n;
      continue;
    }
    // Only the one bad byte is escaped, so a valid character right after it is still recognised.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    out.append(value.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

void append_field(std::string &line, std::string_view key, std::string_view value, bool first) {
  if (!first) line += ' ';
  line.append(key);
  line += '=';
  if (is_bare(value)) line.append(value);
  else line += quote(value);
}

}  // namespace logger
