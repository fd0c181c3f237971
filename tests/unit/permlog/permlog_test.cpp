// The permission log's line format, its appends and its refusals (runs in the sandbox: /var/log).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_perm_log.h"
#include "syslog_capture.hpp"
#include "test_env.hpp"

namespace {

// Checks the permission log from the format of one line up to appends by several processes, and
// then that the log macros skip the arguments of silenced messages. The fixture pins the clock and
// the time zone so that whole lines can be compared byte for byte, and removes the log file around
// each test because the tests share one path. log_perm_error is tested through to the file, while
// the functions that build a message and open or write a log are also called directly for their
// return values. Ungated logging stays on until it is switched off, so each user of it switches it
// off again.
time_t fixed_clock() { return 1700000000; }

class PermLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so the new zone is applied here.
    tzset();
    kv_sweeper_log_set_clock(fixed_clock);
    kv_log_set_ungated(1);
    unlink(KALVOR_PERM_LOG_PATH);
  }
  void TearDown() override {
    kv_sweeper_log_set_clock(nullptr);
    kv_log_set_ungated(0);
    unlink(KALVOR_PERM_LOG_PATH);
  }
};

TEST_F(PermLogTest, LinesAreAppendedInTheDocumentedFormat) {
  log_perm_error("Successfully processed permission map", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
  // Commas in the text are not escaped: the line then has more than five fields.
  log_perm_error("Could not unlink data file /a,b errno 2", CANNOT_UNLINK_JSON_FILES, SWEEPER_LOGSEV_WARN);
  // The call takes text, code, severity, but the line holds seconds, date, severity, text, code.
  // With the comma in "/a,b" the second line splits into six fields, so a parser has to take three
  // fields from the left and the code from the right.
  EXPECT_EQ(kvtest::read_file(KALVOR_PERM_LOG_PATH),
            "1700000000,Tue Nov 14 22:13:20 2023,1,Successfully processed permission map,0\n"
            "1700000000,Tue Nov 14 22:13:20 2023,2,Could not unlink data file /a,b errno 2,6\n");
}

TEST_F(PermLogTest, MessageBufferIsReusedAndSizedToTheLine) {
  char *buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(create_sweeperlog_msg(SWEEPER_LOGSEV_FATAL, "x", MISSING_JSON_FILES, &buf, &len), 0);
  EXPECT_STREQ(buf, "1700000000,Tue Nov 14 22:13:20 2023,5,x,1\n");
  EXPECT_EQ(len, std::string(buf).size());
  std::string long_text(100000, 'm');
  // The buffer from the first call is passed in again and is far too short for 100000 characters,
  // so the call has to enlarge it. That may move it: use buf only as it stands after the latest
  // call.
  ASSERT_EQ(create_sweeperlog_msg(SWEEPER_LOGSEV_CRIT, long_text.c_str(), CORRUPTED_PERMISSION_MAP, &buf, &len), 0);
  EXPECT_EQ(std::string(buf), "1700000000,Tue Nov 14 22:13:20 2023,4," + long_text + ",2\n");
  // One free covers both calls, since the caller owns a single buffer throughout.
  std::free(buf);
  EXPECT_EQ(create_sweeperlog_msg(SWEEPER_LOGSEV_OK, "x", 0, nullptr, &len), -1);
}

TEST_F(PermLogTest, ConcurrentWritersLeaveWholeLines) {
  constexpr int kProcs = 4, kLines = 200;
  std::string text(10000, 'w');  // longer than a stream buffer, which would split the line
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The code is the child's number, so lines of different children end differently; the check
      // below therefore compares only up to the comma after the text.
      for (int i = 0; i < kLines; ++i) log_perm_error(text.c_str(), p, SWEEPER_LOGSEV_INFO);
      // Leaves without running the parent's exit handlers or flushing stream buffers copied by the
      // fork, which could print test output twice.
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    wait(&status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all = kvtest::read_file(KALVOR_PERM_LOG_PATH);
  size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    // rfind with position 0 tests for a prefix. Text from another writer inside the line would
    // break the match, and a lost line shows in the final count of 4 * 200 = 800.
    ASSERT_EQ(line.rfind("1700000000,Tue Nov 14 22:13:20 2023,1," + text + ",", 0), 0u) << "torn line " << lines;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kProcs * kLines});
}

TEST_F(PermLogTest, RefusalsAreLoggedAndNothingIsWritten) {
  kvtest::LogCapture cap;
  EXPECT_EQ(open_sweeper_log(nullptr), nullptr);
  EXPECT_TRUE(cap.contains("sweeper: No file given for sweeper log file"));
  EXPECT_EQ(open_sweeper_log("/nonexistent/dir/perms.log"), nullptr);
  EXPECT_TRUE(cap.contains("sweeper: Cannot create log file /nonexistent/dir/perms.log. Error: No such file"));

  EXPECT_EQ(write_sweeper_log(nullptr, 3, "abc"), -1);
  EXPECT_TRUE(cap.contains("sweeper: Null log handle"));
  // A handle can exist without an open file, so the handle and the pointer in it are refused
  // separately.
  sweeper_log_t empty{nullptr};
  EXPECT_EQ(write_sweeper_log(&empty, 3, "abc"), -1);
  EXPECT_TRUE(cap.contains("sweeper: Null log file pointer in handle"));
  sweeper_log_t *log = open_sweeper_log(KALVOR_PERM_LOG_PATH);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(write_sweeper_log(log, 0, "abc"), -1);
  EXPECT_TRUE(cap.contains("Message len is zero. Nothing to write"));
  EXPECT_EQ(write_sweeper_log(log, 3, nullptr), -1);
  EXPECT_TRUE(cap.contains("sweeper: Null message. Nothing to write"));
  close_sweeper_log(log);
  // Closing leaves the handle itself allocated; the caller frees it afterwards.
  std::free(log);
  EXPECT_EQ(kvtest::read_file(KALVOR_PERM_LOG_PATH), "");

  // A log that cannot be opened drops the line without harm.
  unlink(KALVOR_PERM_LOG_PATH);
  // A directory at the log's path makes the open fail even for root, whom permission bits would
  // not stop.
  ASSERT_EQ(mkdir(KALVOR_PERM_LOG_PATH, 0755), 0);
  log_perm_error("lost", 0, SWEEPER_LOGSEV_INFO);
  EXPECT_TRUE(cap.contains("sweeper: Cannot create log file /var/log/kalvor_perms.log. Error: Is a directory"));
  // TearDown's unlink cannot remove a directory.
  rmdir(KALVOR_PERM_LOG_PATH);
}

// The leveled macros of every component: a silenced message costs nothing, not even its
// arguments (the enforcement path logs process and user ids that are system calls).
TEST(LogMacros, SilencedMessagesDoNotEvaluateTheirArguments) {
  kvtest::LogCapture cap;
  int calls = 0;
  // Counts its own evaluations, so the number in a message tells how many arguments were evaluated
  // up to then.
  auto arg = [&calls] { return ++calls; };
  ASSERT_EQ(kv_log_debug_level(), -1) << "no parameter block in this process";
  KV_LOG_DBG(0, "silenced %d", arg());
  KV_LOG_UTIL(0, "silenced %d", arg());
  EXPECT_EQ(calls, 0);
  kv_log_set_ungated(1);
  KV_LOG_DBG(0, "written %d", arg());
  // Errors do not depend on this switch: with it off again, the next message is still written and
  // takes the count to 2. Had a silenced call evaluated its argument, the texts would not read
  // "written 1" and "error 2".
  kv_log_set_ungated(0);
  KV_LOG_ERR("error %d", arg());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cap.contains("silenced"));
  EXPECT_TRUE(cap.contains("written 1"));
  EXPECT_TRUE(cap.contains("error 2"));
}

}  // namespace
