// Questions on the terminal: a line of text, or a password typed without echo when standard
// input is a terminal.
#pragma once

#include <optional>
#include <string>

namespace common_utils {

// Prints the prompt on standard output and reads one line (without its line end); nothing at
// the end of input.
std::optional<std::string> ask(const std::string &prompt);
std::optional<std::string> ask_password(const std::string &prompt);

}  // namespace common_utils
