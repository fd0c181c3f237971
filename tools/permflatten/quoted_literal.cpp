/*
 * Turns a text into a quoted literal by decoding it one code point at a time and copying or
 * escaping each. The quote is chosen before the loop, since the loop must know which of the two
 * quotes to escape.
 */
#include "quoted_literal.hpp"

#include <cstdio>
#include <utf8proc.h>

namespace kv::permflatten {
namespace {

// Separators, controls, format, surrogate, private-use and unassigned characters do not print.
bool printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      // The plain space shares a category with U+00A0 and the like, and is the one member that
      // prints.
      return cp == ' ';
    default:
      return true;
  }
}

void escape(std::string &out, const char *fmt, utf8proc_int32_t cp) {
  // The longest result, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string quoted_literal(const std::string &utf8) {
  char quote = '\'';
  if (utf8.find('\'') != std::string::npos && utf8.find('"') == std::string::npos) quote = '"';
  std::string out(1, quote);
  const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  // The loop counts bytes, so an embedded zero byte comes out as \x00 and does not end the text.
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: show the byte itself
      escape(out, "\\x%02x", *p);
      ++p;
      --left;
      continue;
    }
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < ' ' || cp == 0x7f) {
      escape(out, "\\x%02x", cp);
    } else if (cp < 0x7f || printable(cp)) {
      out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    } else if (cp <= 0xff) {
      escape(out, "\\x%02x", cp);
    } else if (cp <= 0xffff) {
      escape(out, "\\u%04x", cp);
    } else {
      escape(out, "\\U%08x", cp);
    }
    p += n;
    left -= n;
  }
  out += quote;
  return out;
}

}  // namespace kv::permflatten
