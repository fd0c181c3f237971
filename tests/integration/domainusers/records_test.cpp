// The decisions of domainusers that need no process: the ZRT path of a partner box, the record
// fields, and the result file staying a JSON array after every record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "layout.hpp"
#include "records.hpp"

using namespace domainusers;

TEST(ZrtPath, TakenFromTheZrtSectionOnly) {
  struct Case {
    const char *text;
    // Empty when no usable path is found: section missing or spelled in another case, value empty,
    // relative or containing "..".
    std::optional<std::string> path;
  } cases[] = {
      {"[ZRT]\npath = /data/zrt\n", "/data/zrt"},
      {"# comment\n\n[other]\npath=/wrong\n[ZRT]\n  # path = /commented\n\n path=/data/zrt/ \n", "/data/zrt"},
      {"[ZRT]\ncomment = x = y\npath=/a=b\n[next]\npath=/later\n", "/a=b"},
      {"[ZRT]\n[next]\npath=/later\n", std::nullopt},
      {"[zrt]\npath=/lower\n", std::nullopt},
      {"[ZRT]\npath=\n", std::nullopt},
      {"[ZRT]\npath=relative/dir\n", std::nullopt},
      {"[ZRT]\npath=/data/../etc\n", std::nullopt},
      {"", std::nullopt},
  };
  // Only the first "=" splits a line, so path=/a=b gives /a=b, and a trailing slash is dropped.
  // The input text is printed on failure to tell the cases apart.
  for (const auto &c : cases) EXPECT_EQ(zrt_path_from_shares(c.text), c.path) << c.text;
}

TEST(Record, SevenFieldsWithTheNameAsAsked) {
  // The passwd fields are plain char pointers, so the strings need writable arrays instead of
  // literals.
  char name[] = "DOMAIN\\Alice", pass[] = "*", gecos[] = "Alice Ærø", dir[] = "/home/DOMAIN/alice", shell[] = "/bin/false";
  passwd pw{name, pass, 3000017, 3000513, gecos, dir, shell};
  std::string fixed;
  // The record keeps the spelling that was asked for; the system's differing spelling is handed
  // back through fixed.
  auto rec = record_of(pw, "domain\\alice", &fixed);
  EXPECT_EQ(fixed, "DOMAIN\\Alice");
  EXPECT_EQ(record_text(rec),
            R"(["domain\\alice","*",3000017,3000513,"Alice \u00c6r\u00f8","/home/DOMAIN/alice","/bin/false"])");

  // Cleared first, because with identical spellings record_of must leave it empty.
  fixed.clear();
  EXPECT_EQ(record_of(pw, "DOMAIN\\Alice", &fixed)[0], "DOMAIN\\Alice");
  EXPECT_TRUE(fixed.empty());
}

TEST(Record, MissingUserAndUnusableNames) {
  EXPECT_FALSE(look_up_user("no-such-user-kv").record);
  EXPECT_FALSE(look_up_user(std::string("root\0x", 6)).record);  // would be read as "root"
  EXPECT_FALSE(look_up_user("").record);
  auto root = look_up_user("root");
  // Must stop the test here, since the next line dereferences the record; field 2 is the uid, 0
  // for root.
  ASSERT_TRUE(root.record);
  EXPECT_EQ((*root.record)[2], 0);
}

TEST(ResultFile, AValidArrayAfterEveryRecordAndRewrittenEachRun) {
  // The process id in the name keeps simultaneous runs apart.
  auto path = std::filesystem::temp_directory_path() / ("kv-domainusers-" + std::to_string(::getpid()));
  // Opens the file anew at each call while f is still open, so it sees only what append has
  // already written out.
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  {
    ResultFile f(path.string());
    EXPECT_EQ(read(), "[]");
    for (int i = 0; i < 3; ++i) {
      f.append(nlohmann::json::array({"u" + std::to_string(i), "x", i, i, "", "/", "/bin/sh"}));
      auto doc = nlohmann::json::parse(read());
      ASSERT_EQ(doc.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(doc.back()[0], "u" + std::to_string(i));
    }
    // Records are joined by a comma and a newline, and the closing bracket always follows the last
    // one, so each append has to write over the previous bracket.
    EXPECT_EQ(read(), "[[\"u0\",\"x\",0,0,\"\",\"/\",\"/bin/sh\"],\n[\"u1\",\"x\",1,1,\"\",\"/\",\"/bin/sh\"],\n"
                      "[\"u2\",\"x\",2,2,\"\",\"/\",\"/bin/sh\"]]");
  }
  { ResultFile again(path.string()); }
  EXPECT_EQ(read(), "[]");
  std::filesystem::remove(path);
}

TEST(ResultFile, ALinkInItsPlaceIsNotFollowed) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-domainusers-link-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // link is tried.
  std::ofstream(dir / "victim") << "keep";
  std::filesystem::create_symlink(dir / "victim", dir / "result");
  EXPECT_THROW(ResultFile((dir / "result").string()), std::runtime_error);
  // The exception alone is not enough: the target must also not have been truncated before the
  // refusal.
  std::ifstream in(dir / "victim");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "keep");
  std::filesystem::remove_all(dir);
}
