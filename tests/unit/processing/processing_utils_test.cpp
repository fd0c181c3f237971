// The small decisions of the processing functions: open flags, create dispositions, rename or
// move, undeletable folders, fixed-folder markers, the modifying-user attribute and the
// exception patterns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "kalvor_params.h"
#include "kalvor_vfs.h"
#include "test_env.hpp"

namespace {

// The checks run in order: truncate, then create, then write access. That is why O_RDWR | O_CREAT
// | O_TRUNC gives OPENMODE_WRITE and not OPENMODE_CREATE. O_APPEND counts as write access even
// beside O_RDONLY. O_RDONLY is 0 and has no bit to test, so OPENMODE_READ is what remains when
// none of the others is set; O_DIRECTORY and O_NOFOLLOW change nothing.
TEST(ModeToKalvorMode, TruncateWinsThenCreateThenWriteAccess) {
  struct Case {
    int flags;
    e_open_mode_t want;
  };
  const std::vector<Case> cases = {
      {O_RDONLY, OPENMODE_READ},
      {O_RDONLY | O_DIRECTORY | O_NOFOLLOW, OPENMODE_READ},
      {O_WRONLY, OPENMODE_WRITE},
      {O_RDWR, OPENMODE_WRITE},
      {O_RDONLY | O_APPEND, OPENMODE_WRITE},
      {O_RDWR | O_CREAT, OPENMODE_CREATE},
      {O_RDONLY | O_CREAT | O_EXCL, OPENMODE_CREATE},
      {O_RDWR | O_CREAT | O_TRUNC, OPENMODE_WRITE},
      {O_RDONLY | O_TRUNC, OPENMODE_WRITE},
  };
  for (const Case &c : cases) EXPECT_EQ(mode2kalvormode(c.flags), c.want) << std::hex << c.flags;
}

TEST(CreateDisposition, EveryRowOfTheTable) {
  constexpr e_open_mode_t kUntouched = OPENMODE_CHATTR;  // start value that no row produces
  struct Case {
    uint32_t disposition;
    int exists;
    int write;
    e_fsop_type_t op;
    e_open_mode_t mode;
  };
  std::vector<Case> cases;
  // Each write value adds 16 rows: two for disposition 0, eight from the inner loop and six for
  // dispositions 3 to 5. The 32 rows run with three option values each, which makes 96 calls.
  for (int w : {0, 1}) {
    cases.push_back({0, 1, w, FSOP_OPEN_WRITE, OPENMODE_WRITE});  // FILE_SUPERSEDE
    cases.push_back({0, 0, w, FSOP_CREATE, OPENMODE_WRITE});
    for (int e : {0, 1}) {
      // Only this disposition looks at the write flag. Existence plays no part, so a missing file
      // is still reported as an open.
      cases.push_back({1, e, w, w ? FSOP_OPEN_WRITE : FSOP_OPEN_READ, w ? OPENMODE_WRITE : OPENMODE_READ});  // FILE_OPEN
      // The answer is FSOP_CREATE even when the name exists; a collision is not decided at this
      // point.
      cases.push_back({2, e, w, FSOP_CREATE, OPENMODE_WRITE});  // FILE_CREATE
      // For a disposition outside the table the mode output must stay as the caller left it.
      cases.push_back({6, e, w, FSOP_INVAL, kUntouched});       // unknown
      cases.push_back({0xffffffffu, e, w, FSOP_INVAL, kUntouched});
    }
    cases.push_back({3, 1, w, FSOP_OPEN_WRITE, OPENMODE_WRITE});  // FILE_OPEN_IF
    cases.push_back({3, 0, w, FSOP_CREATE, OPENMODE_WRITE});
    cases.push_back({4, 1, w, FSOP_OPEN_WRITE, OPENMODE_WRITE});  // FILE_OVERWRITE
    // Unlike an unknown disposition, this refusal still sets the mode: op is FSOP_INVAL while mode
    // becomes OPENMODE_WRITE.
    cases.push_back({4, 0, w, FSOP_INVAL, OPENMODE_WRITE});       // nothing to overwrite
    cases.push_back({5, 1, w, FSOP_OPEN_WRITE, OPENMODE_WRITE});  // FILE_OVERWRITE_IF
    cases.push_back({5, 0, w, FSOP_CREATE, OPENMODE_WRITE});
  }
  for (const Case &c : cases) {
    for (uint32_t options : {0u, 0x40u, 0x1000u}) {  // the create options never matter
      // Both outputs are reset before each call, so a result left from the previous row cannot
      // satisfy this one.
      e_fsop_type_t op = FSOP_INVAL;
      e_open_mode_t mode = kUntouched;
      _get_op_create_file("Shared/F/x", c.disposition, options, c.exists, c.write, &op, &mode);
      EXPECT_EQ(op, c.op) << "disposition " << c.disposition << " exists " << c.exists << " write " << c.write;
      EXPECT_EQ(mode, c.mode) << "disposition " << c.disposition << " exists " << c.exists << " write " << c.write;
    }
  }
}

// The result is 0 when both paths have the same parent folder, 1 when the parents differ and -1
// when either path is null. The last component is not compared: F/a to G/a is a move although the
// name stays, and a path renamed to itself is none. A doubled slash does not make a different
// parent, and a parent that merely begins alike, F against Fx, is a different one.
TEST(IsAMove, ParentsDecideWithoutRegardToCase) {
  struct Case {
    const char *src, *dst;
    int want;
  };
  const std::vector<Case> cases = {
      {"/kalvor/Shared/F/a", "/kalvor/Shared/F/b", 0},
      {"/kalvor/Shared/F/a", "/kalvor/SHARED/f/b", 0},  // the share compares names without case
      {"/kalvor/Shared/F/a", "/kalvor/Shared/F/a", 0},
      {"/kalvor/Shared/F/a", "/kalvor/Shared//F/b", 0},
      {"/kalvor/Shared/F/a", "/kalvor/Shared/G/a", 1},
      {"/kalvor/Shared/F/a", "/kalvor/Shared/F/Sub/a", 1},
      {"/kalvor/Shared/F/Sub/a", "/kalvor/Shared/F/a", 1},
      {"/kalvor/Shared/F/a", "/kalvor/Shared/Fx/a", 1},
      {"/kalvor/Shared/ab/x", "/kalvor/Shared/ba/x", 1},  // same length, same letters
      {"/kalvor/a", "/kalvor/b", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(is_amove(c.src, c.dst), c.want) << c.src << " -> " << c.dst;
  EXPECT_EQ(is_amove(nullptr, "/kalvor/a"), -1);
  EXPECT_EQ(is_amove("/kalvor/a", nullptr), -1);
}

// Paths are relative, without a leading slash. Private and its direct children give 0; anything
// one level deeper, such as Private/alice/x, gives 1. Unlike the parent comparison in is_amove,
// case matters here, so "private" is an ordinary name. Empty and null paths count as deletable.
TEST(IsDeleteable, OnlyPrivateAndTheUserFoldersAreKept) {
  struct Case {
    const char *path;
    int want;
  };
  const std::vector<Case> cases = {
      {"Private", 0},          {"Private/", 0},        {"Private/alice", 0},   {"Private/bob", 0},
      {"Private/alice/x", 1},  {"Private/alice/x/y", 1}, {"private", 1},       {"PRIVATE/alice", 1},
      {"Privatex", 1},         {"Shared", 1},          {"Shared/Private", 1}, {".", 1},
      {"", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(is_deleteable(c.path), c.want) << '"' << c.path << '"';
  EXPECT_EQ(is_deleteable(nullptr), 1);
}

// Gives each test its own temporary folder, whose file system must support the extended attributes
// that the tests set.
class Xattrs : public ::testing::Test {
 protected:
  std::string folder(const char *name) {
    std::string p = tmp_ / name;
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
    return p;
  }
  // Returns the value as stored, or the error text in angle brackets. An attribute that is present
  // but empty gives "", while an absent one gives the ENODATA message, so the two cannot be
  // confused. A value above 256 bytes would come back as an error.
  static std::string attr(const std::string &path, const char *name) {
    char buf[256];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    // The string takes its length from getxattr and not from a zero byte. Had the setter stored
    // "alice" with its terminator, the result would have six characters and the comparison would
    // fail.
    return n < 0 ? std::string("<") + std::strerror(errno) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  kvtest::TempDir tmp_;
};

TEST_F(Xattrs, FixedFolderIsAnEmptyMarkerAnythingElseIsRefused) {
  const std::string fixed = folder("fixed"), plain = folder("plain"), odd = folder("odd");
  // A size of 0 still creates the attribute, so presence alone marks the folder. The one-byte
  // value "1" set next is present too, but not an accepted marker.
  ASSERT_EQ(setxattr(fixed.c_str(), XATTR_FIXED_FOLDER, "", 0, 0), 0);
  ASSERT_EQ(setxattr(odd.c_str(), XATTR_FIXED_FOLDER, "1", 1, 0), 0);
  EXPECT_EQ(is_fixed_folder(fixed.c_str()), FIXED_FOLDER);
  EXPECT_EQ(is_fixed_folder(plain.c_str()), NOT_FIXED_FOLDER);
  EXPECT_EQ(is_fixed_folder(odd.c_str()), FOLDER_EACCES);
  // A failed lookup must not pass for NOT_FIXED_FOLDER, which is reserved for a folder that exists
  // without the attribute.
  EXPECT_EQ(is_fixed_folder((tmp_ / "missing").c_str()), FOLDER_EACCES);
  EXPECT_EQ(is_fixed_folder(nullptr), FOLDER_EACCES);
}

TEST_F(Xattrs, ModifyingUserIsCreatedThenReplacedWithoutTerminatingZero) {
  const std::string dir = folder("d");
  ASSERT_EQ(set_xattr_modifying_user(dir.c_str(), "alice"), 0);
  EXPECT_EQ(attr(dir, XATTR_MODIFYING_USER), "alice");
  // The second name is shorter on purpose: if the old value were overwritten in place, "bo" would
  // be followed by the rest of "alice".
  ASSERT_EQ(set_xattr_modifying_user(dir.c_str(), "bo"), 0);
  EXPECT_EQ(attr(dir, XATTR_MODIFYING_USER), "bo");
  // Cleared so that the ENOENT below can only come from the call under test.
  errno = 0;
  EXPECT_EQ(set_xattr_modifying_user((tmp_ / "missing").c_str(), "alice"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Xattrs, ModifyingUserIsNotWrittenThroughALink) {
  const std::string target = folder("target");
  const std::string link = tmp_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(set_xattr_modifying_user(link.c_str(), "alice"), -1);
  // The target has to be looked at as well, since the return value alone would not show that it
  // stayed without the attribute.
  EXPECT_EQ(attr(target, XATTR_MODIFYING_USER), "<" + std::string(std::strerror(ENODATA)) + ">");
}

// A private parameter block naming the pattern file, as the module's snapshot would.
class Patterns : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global_params;
    // calloc zeroes all entries, so a test that does not call name_file runs with no pattern file
    // configured.
    block_ = static_cast<global_param_t *>(std::calloc(PARAM_MAX_INDEX, sizeof(global_param_t)));
    ASSERT_NE(block_, nullptr);
    global_params = block_;
  }
  void TearDown() override {
    // The old pointer goes back before the block is freed, so the global never points at released
    // memory. This also holds if the allocation failed, because freeing null does nothing.
    global_params = saved_;
    std::free(block_);
  }
  // Call it before read_and_compile_patterns, which takes the file name from the parameter block.
  // A path that does not fit in KALVOR_PARAM_VALUE_SIZE is cut off by snprintf.
  void name_file(const std::string &path) {
    block_[PARAM_REGEX_FILE_NAME].type = PARAM_VAL_TYPE_STRING;
    std::snprintf(block_[PARAM_REGEX_FILE_NAME].value.strval, KALVOR_PARAM_VALUE_SIZE, "%s", path.c_str());
  }
  global_param_t *saved_ = nullptr;
  global_param_t *block_ = nullptr;
  kvtest::TempDir tmp_;
};

TEST_F(Patterns, MatchingNamesAreDeletable) {
  // A bad pattern is dropped, a blank line is no pattern, the last line needs no newline.
  kvtest::write_file(tmp_ / "patterns", "^~\\$\n([unclosed\n\n\\.tmp$\nThumbs\\.db");
  name_file(tmp_ / "patterns");
  // One pattern that does not compile does not make the load fail; the others stay in force.
  ASSERT_EQ(read_and_compile_patterns(), 0);
  struct Case {
    const char *name;
    int want;
  };
  // "a.tmp.txt" fails because the pattern is anchored at the end, while "a.TMP" passes because
  // case is ignored. The empty name shows that the blank line was skipped: compiled as an empty
  // pattern, it would match every name.
  const std::vector<Case> cases = {{"~$report.docx", 1}, {"report.docx", 0}, {"a.TMP", 1},  {"a.tmp.txt", 0},
                                   {"Thumbs.db", 1},     {"thumbs.DB", 1},   {"Thumbs.d", 0}, {"", 0}};
  for (const Case &c : cases) EXPECT_EQ(is_deletable_file(c.name), c.want) << c.name;
  EXPECT_EQ(is_deletable_file(nullptr), 0);

  // A second load replaces the first set.
  kvtest::write_file(tmp_ / "patterns", "^only$\n");
  ASSERT_EQ(read_and_compile_patterns(), 0);
  EXPECT_EQ(is_deletable_file("a.tmp"), 0);
  EXPECT_EQ(is_deletable_file("only"), 1);
}

TEST_F(Patterns, AtMost256PatternsAndOverlongLinesDropped) {
  std::string text = std::string(1500, 'z') + "\n";  // longer than a line may be: no pattern at all
  // 300 patterns follow the long line. p255 is the 256th of them and still matches, so the dropped
  // line used up none of the 256 places.
  for (int i = 0; i < 300; ++i) text += "^p" + std::to_string(i) + "$\n";
  kvtest::write_file(tmp_ / "patterns", text);
  name_file(tmp_ / "patterns");
  ASSERT_EQ(read_and_compile_patterns(), 0);
  EXPECT_EQ(is_deletable_file(std::string(1500, 'z').c_str()), 0);
  // 477 is what is left of the 1500 after the first 1023 characters. Were that rest taken for a
  // line of its own, it would match here.
  EXPECT_EQ(is_deletable_file(std::string(477, 'z').c_str()), 0);  // the cut-off tail
  EXPECT_EQ(is_deletable_file("p0"), 1);
  EXPECT_EQ(is_deletable_file("p255"), 1);
  EXPECT_EQ(is_deletable_file("p256"), 0);
}

TEST_F(Patterns, MissingFileOrNameFails) {
  EXPECT_EQ(read_and_compile_patterns(), -1);  // no name configured
  name_file(tmp_ / "nope");
  EXPECT_EQ(read_and_compile_patterns(), -1);
  // Setting the global to null loses nothing: TearDown restores it from saved_ and frees the block
  // through block_.
  global_params = nullptr;
  EXPECT_EQ(read_and_compile_patterns(), -1);
}

}  // namespace
