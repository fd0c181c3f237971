#include "exec.hpp"

#include <cerrno>
#include <cstring>
#include <spdlog/spdlog.h>

#include "command_runner.hpp"
#include "tool_log.hpp"

namespace storage {

using common_utils::printable;

// The runner reports a start failure as text; the tool answers with the error's number.
static int start_errno(const std::string &text) {
  for (int e : {ENOENT, EACCES, ENOEXEC, ENOMEM, EAGAIN})
    if (text.find(std::strerror(e)) != std::string::npos) return e;
  return EIO;
}

ExecResult exec_output(const std::vector<std::string> &argv, const std::string &input, bool log_output) {
  const std::string cmd = printable(common_utils::command_text(argv));
  spdlog::info("exec_output: cmd {} ENTRY", cmd);
  common_utils::CommandResult r = common_utils::run_command(common_utils::Command(argv, input));
  if (!r.started) {
    spdlog::error("ERROR:Command {} failed", cmd);
    return ExecResult{start_errno(r.start_error), "", ""};
  }
  spdlog::info("exec_output: cmd {} communicate done.", cmd);
  ExecResult result{0, r.out, r.err};
  // A command ended by a signal or by the time limit is a failure too.
  if (r.timed_out || r.signal != 0) result.status = r.signal ? 128 + r.signal : 124;
  else result.status = r.exit_status;
  if (result.status != 0)
    spdlog::error("Command {} failed, Return code ({}) sout {} serr {}", cmd, result.status, printable(r.out),
                  printable(r.err));
  spdlog::info("cmd {} ret {}", cmd, result.status);
  if (log_output) spdlog::info("sout: {} serr: {}", printable(r.out), printable(r.err));
  return result;
}

}  // namespace storage
