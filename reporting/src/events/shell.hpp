// Runs a fixed command text through "bash -c" and captures its standard output.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace events {

class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard output of the command; throws ShellError ("exit status N", "signal: ...", time-out)
// when it cannot start, fails or runs past `limit` (its whole process group is then killed).
// Only constant command texts are passed here: nothing from outside is ever spliced in.
std::string RunShell(const std::string &command, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace events
