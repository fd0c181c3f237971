// key=value log line encoding: bare values when they are plain words, quoted otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logger {

// Longest message a line carries; the rest is cut with a note of how much.
inline constexpr size_t kMaxMessageBytes = 4096;

// True when `value` is written without quotes: only ASCII letters, digits and + - . / @ ^ _.
bool is_bare(std::string_view value);

// Double-quoted with backslash escapes; control characters (C0, DEL, C1), line and paragraph
// separators, direction controls and invalid UTF-8 are escaped, other non-ASCII characters are
// kept as they are.
std::string quote(std::string_view value);

// `text` when it has at most `max` bytes, else its longest prefix of whole UTF-8 characters
// within `max` - 1 bytes followed by "...[N bytes cut]".
std::string clip(std::string_view text, size_t max);

// Appends " key=value" (no leading blank for the first field when `first`).
void append_field(std::string &line, std::string_view key, std::string_view value, bool first = false);

}  // namespace logger
