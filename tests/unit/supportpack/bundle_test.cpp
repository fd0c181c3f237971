// Bundle names, the shell history as text and the directory filters.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bundle.hpp"

using namespace supportpack;

TEST(Bundle, TimeTextPadsTheDayWithABlank) {
  std::tm t{};
  // tm_mon counts from 0, so 11 is December, and the weekday is set by hand since nothing here
  // derives it.
  t.tm_year = 2026 - 1900, t.tm_mon = 11, t.tm_mday = 6, t.tm_wday = 0, t.tm_hour = 16, t.tm_min = 2, t.tm_sec = 23;
  EXPECT_EQ(bundle_time_text(t), "Sun_Dec__6_16_02_23_2026");
  t.tm_mday = 13;
  EXPECT_EQ(bundle_time_text(t), "Sun_Dec_13_16_02_23_2026");
}

TEST(Bundle, HistoryTimestampsBecomeDatesAndNothingElseChanges) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Only a whole line of # and digits is a stamp. The last one is converted without a newline
  // after it, and being 60 seconds later gives 22:14:20.
  EXPECT_EQ(render_history("#1700000000\nls -l # not a stamp\n#12ab\n# comment\necho '#1'\n#1700000060"),
            "Tue Nov 14 22:13:20 2023\nls -l # not a stamp\n#12ab\n# comment\necho '#1'\nTue Nov 14 22:14:20 2023");
}

TEST(Bundle, DirectoryFiltersAreExactNamesOrSearches) {
  const SourceDir *conf = nullptr;
  for (const auto &d : source_dirs()) {
    if (d.path == "/kalvor/.conf") conf = &d;
  }
  ASSERT_NE(conf, nullptr);
  for (const char *taken : {"web_mapping.db", "config.db", "sync_mapping.db.bak", "host_information", "mul.db"}) {
    EXPECT_TRUE(conf->takes(taken)) << taken;
  }
  // These names tell exact filters from searches: mul.db-journal and host_information.old are left
  // out, though sync_mapping.db.bak was taken with its suffix.
  for (const char *left : {".local_uuid", ".security_key", "host_information.old", "mul.db-journal", "sync.off"}) {
    EXPECT_FALSE(conf->takes(left)) << left;
  }
  EXPECT_EQ(header("df -h"), "===================== 'df -h' ======================\n");
}
