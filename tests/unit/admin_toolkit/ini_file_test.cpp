// INI files as the appliance's other programs read and write them.
#include <gtest/gtest.h>

#include "file_ops.hpp"
#include "ini_file.hpp"

using namespace common_utils;

// Pins the INI dialect in both directions: text is parsed and queried, then edited, written out
// and parsed again to show what survives the round trip.
TEST(IniFile, ReadsOrderCaseContinuationsAndComments) {
  IniFile ini = IniFile::parse(
      "# comment\n[first]\nKey = value one\nother: two\n; note\n[second]\nmulti = \n\tline1\n\tline2\n\t\nempty =\n");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ini.get("first", "key"), "value one");
  EXPECT_EQ(ini.get("first", "KEY"), "value one");
  EXPECT_EQ(ini.get("first", "other"), "two");
  // Nothing follows the equals sign, so the value opens with a newline. The tabs are stripped, and
  // the closing line that holds only a tab is dropped.
  EXPECT_EQ(ini.get("second", "multi"), "\nline1\nline2");
  EXPECT_EQ(ini.get("second", "empty"), "");
  EXPECT_FALSE(ini.get("second", "absent"));
  EXPECT_FALSE(ini.get("third", "key"));
  EXPECT_THROW(IniFile::parse("key = no section\n"), FileError);
}

TEST(IniFile, WritesSectionsInOrderWithABlankLineAfterEach) {
  IniFile ini = IniFile::parse("[b]\nx = 1\n[a]\ny = 2\n");
  ini.set("a", "Z", "3");
  ini.set("c", "multi", "\nl1\nl2\n");
  ini.set("b", "x", "10");
  // Z is written in lower case and the new section goes last. The final newline of the value
  // becomes a line with just a tab, which parsing drops again.
  EXPECT_EQ(ini.text(), "[b]\nx = 10\n\n[a]\ny = 2\nz = 3\n\n[c]\nmulti = \n\tl1\n\tl2\n\t\n\n");
  IniFile back = IniFile::parse(ini.text());
  EXPECT_EQ(back.get("c", "multi"), "\nl1\nl2");
  EXPECT_TRUE(back.remove_option("a", "y"));
  EXPECT_FALSE(back.remove_option("a", "y"));
}
