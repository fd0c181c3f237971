// Matching with the fixed options: extended syntax, case-insensitive, searched anywhere.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kalvor_log.h"
#include "kalvor_regex.h"
#include "syslog_capture.hpp"

namespace {

// Each row goes through both ways of matching, the single call and the compiled object, and both
// must agree. In "bAAb" the pattern a{2,} finds "AA" because case is ignored, and the empty
// pattern matches any text.
TEST(Regex, CasesMatchOnceAndCompiled) {
  struct Case {
    const char *pattern;
    const char *text;
    e_regex_matchres_t res;
  } cases[] = {
      {"^tmp", "TMPfile.doc", REGEX_TRUE},
      {"^tmp", "my tmp file", REGEX_FALSE},
      {"\\.(bak|tmp)$", "REPORT.BAK", REGEX_TRUE},
      {"\\.(bak|tmp)$", "report.Tmp", REGEX_TRUE},
      {"\\.(bak|tmp)$", "report.bak.docx", REGEX_FALSE},
      {"~\\$", "Shared/~$budget.xlsx", REGEX_TRUE},  // found anywhere in the text
      {"a{2,}", "bAAb", REGEX_TRUE},                 // extended syntax: intervals without backslashes
      {"", "anything", REGEX_TRUE},
  };
  // Starts as null, so the first call supplies the object. regfree releases what a compile put
  // into it, and the object itself is freed once after the loop.
  regex_t *re = nullptr;
  for (const Case &c : cases) {
    EXPECT_EQ(match_regex_string(c.pattern, c.text), c.res) << c.pattern << " on " << c.text;
    ASSERT_EQ(get_regex_matchbuf(c.pattern, &re), REGEX_TRUE) << c.pattern;
    EXPECT_EQ(match_string_with_regex_buf(c.text, re), c.res) << c.pattern << " on " << c.text;
    regfree(re);  // the object is reused for the next pattern
  }
  std::free(re);
}

TEST(Regex, InvalidPatternsAndMissingArguments) {
  kv_log_set_ungated(1);
  kvtest::LogCapture cap;
  EXPECT_EQ(match_regex_string("(unbalanced", "x"), REGEX_ERROR);
  EXPECT_TRUE(cap.contains("Cannot compile pattern (unbalanced due to "));
  regex_t *re = nullptr;
  EXPECT_EQ(get_regex_matchbuf("(unbalanced", &re), REGEX_ERROR);
  // A failed compile leaves the pointer null, so there is nothing to release before it is used
  // again below.
  EXPECT_EQ(re, nullptr);

  EXPECT_EQ(match_regex_string(nullptr, "x"), REGEX_ERROR);
  EXPECT_TRUE(cap.contains("Pattern is null"));
  EXPECT_EQ(match_regex_string("x", nullptr), REGEX_ERROR);
  EXPECT_TRUE(cap.contains("String is null"));

  ASSERT_EQ(get_regex_matchbuf("x", &re), REGEX_TRUE);
  // Emptied so that the next checks see only the messages of the next call. The absence of "Bad
  // regbuf" has to be tested before the call that provokes it.
  cap.clear();
  EXPECT_EQ(match_string_with_regex_buf(nullptr, re), REGEX_ERROR);
  EXPECT_TRUE(cap.contains("Bad arguments"));
  EXPECT_TRUE(cap.contains("Bad file name"));
  EXPECT_FALSE(cap.contains("Bad regbuf"));
  EXPECT_EQ(match_string_with_regex_buf("x", nullptr), REGEX_ERROR);
  EXPECT_TRUE(cap.contains("Bad regbuf"));
  regfree(re);
  std::free(re);
  kv_log_set_ungated(0);
}

}  // namespace
