// key=value log line encoding: bare values when they are plain words, quoted otherwise.
#pragma once

#include <string>
#include <string_view>

namespace logger {

// True when `value` is written without quotes: only ASCII letters, digits and + - . / @ ^ _.
bool is_bare(std::string_view value);

// Double-quoted with backslash escapes; control characters and invalid UTF-8 are escaped,
// valid non-ASCII characters are kept as they are.
std::string quote(std::string_view value);

// Appends " key=value" (no leading blank for the first field when `first`).
void append_field(std::string &line, std::string_view key, std::string_view value, bool first = false);

}  // namespace logger
