/*
 * Gives events their text forms: a shortened one for the log, and the JSON in which properties are
 * stored and read back. encode_properties builds its object from json_quote, and decode_properties
 * parses such text into a map again. Since the map is ordered, equal properties always encode to
 * the same bytes, which the database relies on to recognise duplicates.
 */
#include "event.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "logfmt.hpp"

namespace events {

std::string describe(const Event &e) {
  // Every part comes from outside: each is cut short, and so is the list.
  constexpr size_t kPart = 256, kTotal = 2048;
  std::string out = "{Module:" + logger::clip(e.Module, kPart) + " Name:" + logger::clip(e.Name, kPart) +
                    " Timestamp:" + std::to_string(e.Timestamp) + " Properties:map[";
  size_t shown = 0;
  for (const auto &[k, v] : e.properties) {
    // The length is tested before each property, so the text can pass kTotal by one entry. `shown`
    // then holds the number written: 3 of 5 gives "2 more".
    if (out.size() > kTotal) break;
    if (shown++) out += ' ';
    out += logger::clip(k, kPart) + ":" + logger::clip(v, kPart);
  }
  if (shown < e.properties.size()) out += " ...[" + std::to_string(e.properties.size() - shown) + " more]";
  return out + "]}";
}

std::string json_quote(const std::string &s) {
  static const char *hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: validate; invalid bytes become U+FFFD one at a time.
    size_t n = 0;
    unsigned cp = 0;
    // The lead byte fixes the length and supplies the top bits of the code point. 0xc0 and 0xc1
    // could only begin overlong forms, and bytes above 0xf4 only values past U+10FFFF, so they
    // leave n at 0 and count as invalid.
    if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates and values too
    // large. The bytes e0 80 80 have the right shape but decode to 0, below 0x800, so they are
    // invalid.
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // kept.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

std::string encode_properties(const Properties &p) {
  std::string out = "{";
  bool first = true;
  for (const auto &[k, v] : p) {
    if (!first) out += ',';
    first = false;
    out += json_quote(k) + ":" + json_quote(v);
  }
  return out + "}";
}

Properties decode_properties(const std::string &text) {
  // Exceptions are switched off for the parse, so a syntax error comes back as a discarded value
  // and leaves as the runtime_error below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("invalid JSON in properties");
  Properties p;
  if (j.is_null()) return p;
  if (!j.is_object()) throw std::runtime_error("properties are not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) throw std::runtime_error("property " + it.key() + " is not a string");
    p[it.key()] = it.value().get<std::string>();
  }
  return p;
}

std::string rfc3339_utc(uint64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r ignores the local time zone, which makes the literal Z in the format true: 1700000000
  // gives 2023-11-14T22:13:20Z.
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace events
