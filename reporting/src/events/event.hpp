// An observed event as it travels from the pollers through the queue into the database.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace events {

using Properties = std::map<std::string, std::string>;  // std::map keeps keys in byte order

struct Event {
  std::string Module;
  std::string Name;
  uint64_t Timestamp = 0;
  Properties properties;
  bool operator==(const Event &) const = default;
};

// {Module:... Name:... Timestamp:... Properties:map[k:v ...]} as the log shows it.
std::string describe(const Event &e);

// JSON string literal with HTML-safe escaping (<, >, & as \u003c, \u003e, \u0026), U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string json_quote(const std::string &s);

// Compact JSON object with keys in ascending byte order; the stored and reported form.
std::string encode_properties(const Properties &p);

// Inverse of encode_properties; throws std::runtime_error when `text` is not an object of
// strings ("null" gives an empty map).
Properties decode_properties(const std::string &text);

// 2023-11-14T22:13:20Z
std::string rfc3339_utc(uint64_t seconds);

}  // namespace events
