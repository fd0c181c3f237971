// The one way the administration tools start other programs: an argument vector (never a
// shell), optional text on standard input (the only way a secret may travel), a time limit that
// ends the command's whole process group, and both outputs captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace common_utils {

struct Command {
  Command(std::vector<std::string> argv_, std::string input_ = "",
          std::chrono::milliseconds timeout_ = std::chrono::seconds(100))
      : argv(std::move(argv_)), input(std::move(input_)), timeout(timeout_) {}
  std::vector<std::string> argv;       // argv[0] is looked up in PATH when it has no slash
  std::string input;                   // written to standard input, then closed
  std::chrono::milliseconds timeout;   // the whole group is killed when it runs out
};

struct CommandResult {
  bool started = false;       // false: start_error says why (no such program, ...)
  std::string start_error;
  bool timed_out = false;
  int exit_status = -1;       // valid when the command exited
  int signal = 0;             // non-zero when a signal ended it
  std::string out, err;

  bool ok() const { return started && !timed_out && signal == 0 && exit_status == 0; }
  // "exit status 3", "killed by signal 9", "timed out after 100 s", or the start error.
  std::string failure() const;
};

CommandResult run_command(const Command &command);

// Thrown by the faces of the runner that fail on an unsuccessful command.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a command that may carry a secret on standard input. On any failure throws CommandError
// 'Failed to execute "<shown>" exception = ..., retcode =  ... , stdout =  ..., stderr = ...':
// only `shown` (the sanitised command text) ever names the command.
CommandResult exec_and_hide_passwd(const std::vector<std::string> &argv, const std::string &shown,
                                   const std::string &input = "",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(100));

// The command as one line for logs and messages (words joined by blanks).
std::string command_text(const std::vector<std::string> &argv);

}  // namespace common_utils
