// The one command runner of the administration tools: real programs, real pipes and process
// groups.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "command_runner.hpp"
#include "test_env.hpp"

using namespace common_utils;
using namespace std::chrono_literals;

TEST(CommandRunner, OutcomesOfRealCommands) {
  struct Case {
    const char *name;
    Command cmd;
    bool started, ok;
    int status;
    std::string out, err;
  };
  // In the last row 1 << 20 bytes exceed a default Linux pipe, so true exits with input still
  // unwritten, and that must not count as a failure. A program that cannot be started is told
  // apart from one that exits nonzero by started being false and the status -1.
  const Case cases[] = {
      {"output and status", {{"sh", "-c", "echo out; echo err >&2; exit 3"}}, true, false, 3, "out\n", "err\n"},
      {"input reaches stdin", {{"cat"}, "line one\nline two\n"}, true, true, 0, "line one\nline two\n", ""},
      {"argument with blanks and quotes is one word", {{"printf", "%s|", "a b", "'c\"; ls"}}, true, true, 0, "a b|'c\"; ls|", ""},
      {"no such program", {{"/nonexistent/prog"}}, false, false, -1, "", ""},
      {"input the command never reads", {{"true"}, std::string(1 << 20, 'x')}, true, true, 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run_command(c.cmd);
    EXPECT_EQ(r.started, c.started) << r.start_error;
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandRunner, LargeInputAndOutputTogetherDoNotDeadlock) {
  // cat writes 4 MiB back while it reads. A runner that sent all input before reading output would
  // block once both pipes were full, with cat blocked too.
  std::string big(4 << 20, 'k');
  CommandResult r = run_command({{"cat"}, big, 30s});
  ASSERT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(CommandRunner, TimeLimitKillsTheWholeProcessGroup) {
  kvtest::TempDir dir;
  // The shell starts a grandchild that would outlive a kill of the shell alone.
  std::string pidfile = dir / "grandchild.pid";
  auto start = std::chrono::steady_clock::now();
  CommandResult r = run_command({{"sh", "-c", "sleep 60 & echo $! > " + pidfile + "; wait"}, "", 500ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // The shell waits 60 s for its child, so returning within 20 s shows that the 500 ms limit ended
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Signal 0 only tests whether the pid exists. A killed process keeps its pid until it is reaped,
  // so the check polls for up to 5 s.
  pid_t grandchild = std::stoi(kvtest::read_file(pidfile));
  EXPECT_TRUE(kvtest::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 5000)) << "grandchild " << grandchild << " survived";
}

// The sleep inherits the output pipes and holds them open for 30 s. A runner waiting for end of
// file would pass its 20 s limit, and ok() would be false. The test kills the sleep by pid at the
// end, as nothing else here stops it.
TEST(CommandRunner, ADaemonHoldingThePipesDoesNotHoldTheCaller) {
  kvtest::TempDir dir;
  std::string pidfile = dir / "daemon.pid";
  // setsid: the daemon leaves the command's process group, as a real daemon does.
  CommandResult r = run_command({{"sh", "-c", "setsid sleep 30 & echo $! > " + pidfile + "; echo started"}, "", 20s});
  EXPECT_TRUE(r.ok()) << r.failure();
  EXPECT_EQ(r.out, "started\n");
  ::kill(std::stoi(kvtest::read_file(pidfile)), SIGKILL);
}

TEST(ExecAndHidePasswd, FailureNamesOnlyTheSanitisedCommand) {
  const std::string secret = "S3cr3t-on-stdin";
  // The command reads the secret from stdin and fails; the real command line names a marker.
  try {
    // The word after the script becomes the shell's $0, so it belongs to the real command line
    // without changing what the script does.
    exec_and_hide_passwd({"sh", "-c", "read pw; echo got-it; echo bad >&2; exit 4", "real-command-marker"},
                         "net setauthuser -U admin", secret + "\n");
    FAIL() << "no error";
  } catch (const CommandError &e) {
    std::string msg = e.what();
    // The captured text keeps its newline, hence the break after got-it in the expected message.
    EXPECT_EQ(msg, "Failed to execute \"net setauthuser -U admin\" exception = exit status 4, retcode =  4 , "
                   "stdout =  got-it\n, stderr = bad\n");
    EXPECT_EQ(msg.find(secret), std::string::npos);
    EXPECT_EQ(msg.find("real-command-marker"), std::string::npos);
  }
  // Success gives the output; the secret was on stdin only.
  CommandResult ok = exec_and_hide_passwd({"sh", "-c", "read pw; [ \"$pw\" = S3cr3t-on-stdin ] && echo match"}, "check",
                                          secret + "\n");
  EXPECT_EQ(ok.out, "match\n");
  try {
    // A timeout throws the same CommandError as a nonzero exit, again with the display name and
    // not the real command.
    exec_and_hide_passwd({"sleep", "10"}, "slow", "", 300ms);
    FAIL() << "no error";
  } catch (const CommandError &e) {
    EXPECT_NE(std::string(e.what()).find("\"slow\" exception = timed out"), std::string::npos) << e.what();
  }
}
