// The storage tool's face of the toolkit's command runner: every command of storprov goes
// through it, with the tool's own log lines.
#pragma once

#include <string>
#include <vector>

namespace storage {

struct ExecResult {
  int status = 0;  // exit status; the start error's number when the program could not start
  std::string out, err;
  bool ok() const { return status == 0; }
};

ExecResult exec_output(const std::vector<std::string> &argv, const std::string &input = "", bool log_output = true);

}  // namespace storage
