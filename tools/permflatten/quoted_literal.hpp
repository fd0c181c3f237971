// A text written as a quoted string literal, the form support scripts print paths in.
#pragma once

#include <string>

namespace kv::permflatten {

// Single quotes, or double quotes when the text holds a single quote and no double quote;
// backslash escapes for the backslash, the chosen quote, tab, newline, carriage return and every
// character that does not print (\xhh, \uhhhh or \Uhhhhhhhh by its code point). Printable
// non-ASCII characters stay as they are. `utf8` must be valid UTF-8.
std::string quoted_literal(const std::string &utf8);

}  // namespace kv::permflatten
