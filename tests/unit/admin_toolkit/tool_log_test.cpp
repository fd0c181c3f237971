// Line formats of the tools' logs and the host check that keeps outside text out of a URL.
#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>

#include "https_client.hpp"
#include "tool_log.hpp"

namespace {

// Covers two separate helpers: the log formatter, run on a hand-made message without a logger, and
// the host check and escaping used for building URLs.
std::string formatted(const std::string &pattern, spdlog::level::level_enum level) {
  auto f = common_utils::make_tool_formatter(pattern);
  spdlog::details::log_msg msg("tool", level, "text");
  spdlog::memory_buf_t out;
  f->format(msg, out);
  return fmt::to_string(out);
}

}  // namespace

TEST(ToolLog, UpperCaseLevelNamesTakeAWidth) {
  // INFO is filled up to eight characters and the pattern adds its own space, hence five spaces
  // before the text.
  EXPECT_EQ(formatted("%-8* %v", spdlog::level::info), "INFO     text\n");
  EXPECT_EQ(formatted("%-8* %v", spdlog::level::warn), "WARNING  text\n");
  // Without the minus sign the padding goes on the left.
  EXPECT_EQ(formatted("%8*|", spdlog::level::err), "   ERROR|\n");
  EXPECT_EQ(formatted("[%*]", spdlog::level::critical), "[CRITICAL]\n");
}

TEST(HttpsClient, OnlyPlainHostsGoIntoAUrl) {
  for (const char *good : {"127.0.0.2", "dv1.corp.example", "10.0.0.1:8443", "[::1]", "[fe80::1]:443", "tenant.example.com"}) {
    EXPECT_TRUE(common_utils::is_plain_host(good)) << good;
  }
  // Ports 0 and 99999 are out of range, and an IPv6 address is accepted only in brackets.
  for (const char *bad : {"", "evil.example/path", "a@b", "host?x=1", "host#f", "h:", "h:0", "h:99999", "a b",
                          "[::1", "[]", "fe80::1", "-h", "host:80/x", "http://h"}) {
    EXPECT_FALSE(common_utils::is_plain_host(bad)) << bad;
  }
  EXPECT_EQ(common_utils::url_encode("username eq \"o'neil+x@y.z\""), "username%20eq%20%22o%27neil%2Bx%40y.z%22");
}
