// Path normalisation, parent folder, ASCII comparison and the Samba multibyte hand-over.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kalvor_log.h"
#include "kalvor_utils.h"

namespace {

// Runs the path helpers and the ASCII and multibyte comparisons on fixed inputs with exact
// expected results. The path helpers return a heap string that the caller must free, so results
// are put in an Owned, which frees them even when an ASSERT leaves the test early; a null result
// needs no special case because free accepts null. An Owned must not be copied, since both copies
// would free the same pointer. The failures of the multibyte wrappers are tested in child
// processes, because there the wrapper ends the process.
struct Owned {
  char *p;
  ~Owned() { std::free(p); }
};

// An absolute path stops at the root, so "/a/../../b" gives "/b". A relative path that cancels out
// gives an empty string, yet "." alone stays ".".
TEST(NormalizePath, Table) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"//a//b//", "/a/b"}, {"a/b/../c", "a/c"}, {"a/./../b", "b"}, {"./a", "a"},
      {".", "."},               {"/..", "/"},         {"/a/../../b", "/b"}, {"a/..", ""},     {"", ""},
      {"/", "/"},               {"/a/b/..", "/a"},    {"/./.", "/"},        {".//a/", "a"},   {"/a/..", "/"},
  };
  for (const Case &c : cases) {
    Owned r{normalize_path(c.in)};
    ASSERT_NE(r.p, nullptr) << c.in;
    EXPECT_STREQ(r.p, c.out) << c.in;
  }
}

// Only relative paths can fail this way: in "a/../.." the first ".." removes "a" and the second
// has nothing left to remove.
TEST(NormalizePath, ClimbingAboveTheStartFails) {
  for (const char *in : {"../a", "./../a", "a/../..", "..", "a/./../../b"}) {
    // Cleared on each round, or the ENOENT of the previous input would satisfy the check below.
    errno = 0;
    Owned r{normalize_path(in)};
    EXPECT_EQ(r.p, nullptr) << in;
    EXPECT_EQ(errno, ENOENT) << in;
  }
  EXPECT_EQ(normalize_path(nullptr), nullptr);
}

TEST(NormalizePath, LongAndOddPaths) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/d\x01\xff" + std::to_string(i) + "//./";
  Owned r{normalize_path(deep.c_str())};
  ASSERT_NE(r.p, nullptr);
  EXPECT_EQ(std::string(r.p).find("//"), std::string::npos);
  EXPECT_EQ(std::string(r.p).find("/./"), std::string::npos);
  // deep ends in "/", so each "../" is a component of its own; 20000 of them cancel the 20000
  // names exactly.
  std::string up = deep;
  for (int i = 0; i < 20000; ++i) up += "../";
  Owned root{normalize_path(up.c_str())};
  ASSERT_NE(root.p, nullptr);
  EXPECT_STREQ(root.p, "/");
}

// Trailing slashes, the last name and the slashes before it are dropped, but the rest is not
// normalised: "a//b//c//" gives "a//b".
TEST(ParentDir, Table) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/a/b/c", "/a/b"}, {"/a//b/", "/a"}, {"a/b", "a"}, {"/abc", "/"}, {"//", "/"},
      {"abc", ""},        {"abc/", ""},     {"", ""},     {"/", "/"},    {"a//b//c//", "a//b"},
  };
  for (const Case &c : cases) {
    Owned r{parent_dir_from_path(c.in)};
    ASSERT_NE(r.p, nullptr) << c.in;
    EXPECT_STREQ(r.p, c.out) << c.in;
  }
  EXPECT_EQ(parent_dir_from_path(nullptr), nullptr);
}

TEST(CaseCompare, Table) {
  struct Case {
    const char *a;
    const char *b;
    int len;
    int res;
  } cases[] = {
      {"A", "a", 10, 0},
      {"a", "B", 10, -1},
      {"abc", "ab", 10, 1},
      {"ab", "abc", 10, -1},
      {"Report.TXT", "report.txt", 10, 0},
      {"abX", "abY", 2, 0},            // the limit stops the walk
      {"xyz", "abc", 0, 0},            // a length of 0 compares nothing
      {"xyz", "abc", -3, 0},
      {"ab\xc3\xa4", "ab\xc3\xa4", 10, 2},  // equal non-ASCII bytes still hand over
      {"ab\xc3\x84", "AB\xc3\xa4", 10, 2},
      {"ab\xc3", "abc", 10, 1},        // only text 1 is non-ASCII there
      {"abc", "ab\xc3", 10, -1},
      {"[", "a", 10, 1},               // upper-cased: '[' (0x5B) sorts after 'A' (0x41)
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kalvor_strncasecmp(c.a, c.b, c.len), c.res) << c.a << " vs " << c.b << " len " << c.len;
    // No text in the table is longer than 10 bytes, so a limit of 10 must give the same result as
    // no limit.
    if (c.len >= 10) {
      EXPECT_EQ(kalvor_strcasecmp(c.a, c.b), c.res) << c.a << " vs " << c.b;
    }
  }
  // A null text 2 also gives 0, so 0 alone does not prove that two texts match.
  EXPECT_EQ(kalvor_strcasecmp("abc", nullptr), 0);
}

TEST(SambaCompare, MultibyteCaseIsIgnored) {
  // "Äpfel" and "äPFEL" differ only in case, in both ASCII and non-ASCII letters.
  EXPECT_EQ(strcasecmp_m_wrapper("\xc3\x84pfel", "\xc3\xa4PFEL"), 0);
  // Samba counts the limit in characters, not bytes: "Ä" is one.
  EXPECT_EQ(strncasecmp_m_wrapper("\xc3\x84pfelX", "\xc3\xa4PFELY", 5), 0);
  // The sixth character is the first that differs, X against Y; the limit of 5 above stopped just
  // before it.
  EXPECT_NE(strncasecmp_m_wrapper("\xc3\x84pfelX", "\xc3\xa4PFELY", 6), 0);
  EXPECT_NE(strcasecmp_m_wrapper("\xc3\x84pfel", "\xc3\xb6pfel"), 0);
  EXPECT_LT(strcasecmp_m_wrapper("a", "b"), 0);
}

TEST(SambaCompareDeathTest, MissingLibraryEndsTheProcess) {
  // This style runs the test binary again for the child, so a library that earlier tests loaded is
  // not already present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kv_log_set_ungated(1);
        kv_samba_lib_set_path("/nonexistent/libsamba-util.so.0");
        strcasecmp_m_wrapper("a", "b");
      },
      ::testing::ExitedWithCode(1), "");
  // A library without the routine ends the process too.
  EXPECT_EXIT(
      {
        kv_samba_lib_set_path("libm.so.6");
        strncasecmp_m_wrapper("a", "b", 1);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
