// Group-list reader against files from the independent writer, hand-made layouts and corrupted
// copies. Buffers are exactly as large as the size passed, so ASan reports any read past them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "grouplist_writer.hpp"
#include "kalvor_grouplist.h"
#include "test_env.hpp"

using kvfixture::get_le32;
using kvfixture::GroupListWriter;
using kvfixture::put_le32;

namespace {

// Collects what the reader writes through debug_printf.
class DiagCapture {
 public:
  // The memory stream sets buf_ and len_ itself, but they are current only after a flush or close.
  DiagCapture() {
    stream_ = open_memstream(&buf_, &len_);
    debug_printf_set_stream(stream_);
  }
  // debug_printf must let go of the stream before it is closed, and the buffer may be freed only
  // after fclose, which can still write to it. The destructor goes back to stderr and not to an
  // earlier capture, so captures must not overlap.
  ~DiagCapture() {
    debug_printf_set_stream(stderr);
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string text() {
    // Without the flush buf_ and len_ could lag behind what was printed.
    std::fflush(stream_);
    return std::string(buf_, len_);
  }

 private:
  FILE *stream_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
};

// Keeps found apart from gids, because a user without groups is found and still has an empty list.
struct Lookup {
  bool found = false;
  std::vector<gid_t> gids;
};

Lookup lookup(const std::vector<uint8_t> &file, const char *user) {
  // Starts at -1 so that the check below proves the reader sets the count to 0 when it finds
  // nobody.
  int count = -1;
  gid_t *g = kalvor_getgrouplist(file.data(), static_cast<uint32_t>(file.size()), user, &count);
  Lookup r;
  r.found = g != nullptr;
  if (g) r.gids.assign(g, g + count);
  else EXPECT_EQ(count, 0);
  // The list is a heap block owned by the caller; freeing null for a missing user does nothing.
  std::free(g);
  return r;
}

// A result of 0 means that the group was not found.
gid_t reserved(const std::vector<uint8_t> &file, const char *name) {
  return kalvor_reserved_gid(file.data(), static_cast<uint32_t>(file.size()), name);
}

// The order matters to the tests below: alice is user item 0, Bob 1 and carol 2. With two reserved
// groups the user table starts at 32, the names at 80 and the gids at 128.
GroupListWriter sample() {
  GroupListWriter w;
  w.reserved(KALVOR_ADMINS_GROUP, 1001).reserved(KALVOR_POWERUSERS_GROUP, 1002);
  w.user("alice", {1001, 2000}).user("Bob", {}).user("carol", {1002});
  return w;
}

// Offsets of the sample's fields, as the writer lays them out.
constexpr size_t kRoffs = 16, kUoffs = 16 + 2 * 8;
// A user entry is four 32-bit fields: name offset at +0, name length at +4, gid array offset at +8
// and gid count at +12. uitem(2), carol, is 32 + 32 = 64.
size_t uitem(size_t i) { return kUoffs + 16 * i; }

}  // namespace

// The writer is checked against the file format byte by byte, so that the reader tests below
// rest on files whose layout is known to be right.
TEST(GroupListWriter, LayoutIsByteExact) {
  GroupListWriter w;
  w.reserved("kalvor-admins", 1001).user("alice", {1001, 2000}).user("bob", {});
  std::vector<uint8_t> f = w.build();
  ASSERT_EQ(f.size(), 8192u);

  std::vector<uint8_t> want(8192, 0);
  // Writes the bytes by hand instead of through the writer's own helpers, so that a mistake there
  // cannot hide on both sides of the comparison.
  auto le = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) want[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto str = [&](size_t off, const char *s) {
    for (size_t i = 0; s[i]; ++i) want[off + i] = static_cast<uint8_t>(s[i]);
  };
  le(0, 16);  // roffs: reserved table right after the 16-byte header
  le(4, 1);   // rnum
  le(8, 24);  // uoffs: after one 8-byte reserved entry
  le(12, 2);  // unum
  // Names start after the user table: 24 + 2 * 16 = 56.
  le(16, 56), le(20, 1001);                       // kalvor-admins -> "kalvor-admins" at 56
  le(24, 70), le(28, 5), le(32, 80), le(36, 2);   // alice: name at 70, 5 bytes, gids at 80, 2
  // A user without groups still gets an offset, the place where the next list would start: 80 + 2
  // * 4 = 88.
  le(40, 76), le(44, 3), le(48, 88), le(52, 0);   // bob: name at 76, 3 bytes, gids at 88, none
  str(56, "kalvor-admins");                       // 56..68, zero at 69
  str(70, "alice");                               // 70..74, zero at 75
  str(76, "bob");                                 // 76..78, zero at 79
  le(80, 1001), le(84, 2000);
  EXPECT_EQ(f, want);
}

TEST(GroupListWriter, SizeIsAlignedAndEndsWithZero) {
  GroupListWriter w;
  // 700 entries of 16 bytes take 11200 bytes, so the file must grow past the minimum of 8192.
  for (int i = 0; i < 700; ++i) w.user("user" + std::to_string(i), {static_cast<uint32_t>(i), 7});
  std::vector<uint8_t> f = w.build();
  EXPECT_GT(f.size(), 8192u);
  EXPECT_EQ(f.size() % 4096, 0u);
  EXPECT_EQ(f.back(), 0);
  EXPECT_EQ(get_le32(f, 12), 700u);
}

TEST(GroupListMapfile, RefusesBadFilesAndMapsGoodOnes) {
  kvtest::TempDir dir;
  struct Case {
    const char *name;
    off_t size;
    const char *diag;
  } cases[] = {
      {"empty", 0, "File too short\n"},
      {"one-page", 4096, "File too short\n"},
      {"just-below", 8191, "File too short\n"},
      {"unaligned", 8193, "File not aligned\n"},
      {"unaligned-big", 3 * 4096 + 1, "File not aligned\n"},
      // Sparse: offsets and the callers' size are 32-bit, so such a file cannot be described.
      {"beyond-32-bit", off_t{5} << 30, "File too large\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so even the 5 GiB file takes hardly any space. That
    // size is a multiple of 4096, so it is refused for its length and not for its alignment.
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    DiagCapture diag;
    // Any value would do that the call would not store by itself; it must come back unchanged.
    uint32_t size = 77;
    EXPECT_EQ(kalvor_mapfile(path.c_str(), &size), nullptr);
    EXPECT_EQ(size, 77u) << "size is set only with a mapping";
    EXPECT_EQ(diag.text(), c.diag);
  }

  {
    DiagCapture diag;
    uint32_t size = 77;
    EXPECT_EQ(kalvor_mapfile((dir / "missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(diag.text(), "") << "a missing file is not an error worth a message";
  }

  std::string good = dir / "good";
  GroupListWriter w = sample();
  // With 603 users the table alone takes 9648 bytes, so looking up the last one, filler599, reads
  // beyond the first 8192 bytes of the mapping.
  for (int i = 0; i < 600; ++i) w.user("filler" + std::to_string(i), {1, 2, 3});
  ASSERT_TRUE(w.write(good));
  uint32_t size = 0;
  void *map = kalvor_mapfile(good.c_str(), &size);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(size, w.build().size());
  EXPECT_EQ(kalvor_reserved_gid(map, size, KALVOR_POWERUSERS_GROUP), 1002u);
  int count = 0;
  gid_t *g = kalvor_getgrouplist(map, size, "filler599", &count);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(count, 3);
  // The list is a separate heap block, freed on its own; the mapping is released with the size
  // that kalvor_mapfile reported.
  std::free(g);
  kalvor_unmap(map, size);
}

TEST(GroupListLookup, NamesMatchWithoutRegardToAsciiCase) {
  std::vector<uint8_t> f = sample().build();
  DiagCapture diag;
  struct Case {
    const char *user;
    bool found;
    std::vector<gid_t> gids;
  } cases[] = {
      {"alice", true, {1001, 2000}}, {"ALICE", true, {1001, 2000}}, {"aLiCe", true, {1001, 2000}},
      {"bob", true, {}},             {"BOB", true, {}},             {"Carol", true, {1002}},
      {"alic", false, {}},           {"alicex", false, {}},         {"", false, {}},
      {"dave", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.user);
    // "alic" and "alicex" fail because the whole name must match; a common prefix is not enough.
    Lookup r = lookup(f, c.user);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.gids, c.gids);
  }
  EXPECT_EQ(reserved(f, "KALVOR-ADMINS"), 1001u);
  EXPECT_EQ(reserved(f, "kalvor-powerusers"), 1002u);
  EXPECT_EQ(reserved(f, "kalvor-power"), 0u);
}

TEST(GroupListLookup, UserWithoutGroupsIsFoundWithAnEmptyList) {
  std::vector<uint8_t> f = sample().build();
  DiagCapture diag;
  int count = -1;
  gid_t *g = kalvor_getgrouplist(f.data(), static_cast<uint32_t>(f.size()), "bob", &count);
  ASSERT_NE(g, nullptr) << "glen 0 must not look like a missing user";
  EXPECT_EQ(count, 0);
  std::free(g);
  // 0x88 is 136, right after alice's two gids at 128 (0x80). The empty list prints no gid line,
  // only the line break.
  EXPECT_EQ(diag.text(), "New gid list begins for user bob = 0x88\n\nEnd of Gid List\n");
}

TEST(GroupListLookup, ListIsTracedThroughDebugPrintf) {
  std::vector<uint8_t> f = sample().build();
  DiagCapture diag;
  EXPECT_EQ(lookup(f, "Alice").gids, (std::vector<gid_t>{1001, 2000}));
  // The trace repeats the name as the caller spelled it, "Alice", not the stored "alice".
  EXPECT_EQ(diag.text(), "New gid list begins for user Alice = 0x80\ngid[0] = 1001\tgid[1] = 2000\t\nEnd of Gid List\n");
}

TEST(GroupListLookup, MissingReservedGroupsGiveZero) {
  GroupListWriter only_power;
  only_power.reserved(KALVOR_POWERUSERS_GROUP, 1002).user("alice", {1001});
  std::vector<uint8_t> f = only_power.build();
  EXPECT_EQ(reserved(f, KALVOR_ADMINS_GROUP), 0u);
  EXPECT_EQ(reserved(f, KALVOR_POWERUSERS_GROUP), 1002u);

  std::vector<uint8_t> none = GroupListWriter().user("alice", {1001}).build();
  EXPECT_EQ(reserved(none, KALVOR_ADMINS_GROUP), 0u);
  // With no users at all the search must end without a match instead of reading the bytes after
  // the table as an entry.
  std::vector<uint8_t> no_users = GroupListWriter().reserved(KALVOR_ADMINS_GROUP, 5).build();
  EXPECT_FALSE(lookup(no_users, "alice").found);
}

// Each case corrupts one field of the sample and states what the two lookups answer and say.
// Sums that would wrap in 32 bits are among them.
TEST(GroupListLookup, MalformedFilesAreNotFoundAndNeverReadOutside) {
  // Several values are chosen so that 32-bit sums come out small. 0x20000000 reserved entries of 8
  // bytes make 2^32, which wraps to 0, and 0x40000001 gids of 4 bytes wrap to 4. A range check
  // done in 32 bits would let both through.
  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*corrupt)(std::vector<uint8_t> &f);
    gid_t admins;          // kalvor_reserved_gid(KALVOR_ADMINS_GROUP)
    const char *rdiag;     // its diagnostics
    const char *user;      // user looked up
    bool found;
    // Not compared when found is true. In the case with the huge user count, item 3 falls on the
    // name area at 80, where the letters "kalv" read as an offset far beyond the map.
    const char *udiag;     // kalvor_getgrouplist's diagnostics, up to the trace of a found list
  } cases[] = {
      {"intact", [](std::vector<uint8_t> &) {}, 1001, "", "carol", true, ""},
      {"reserved table offset beyond", [](std::vector<uint8_t> &f) { put_le32(f, 0, 8192); }, 0,
       "reserved group table beyond map, bail\n", "carol", true, ""},
      {"reserved table end beyond", [](std::vector<uint8_t> &f) { put_le32(f, 0, 8192 - 8); }, 0,
       "reserved group table beyond map, bail\n", "alice", true, ""},
      {"reserved table size wraps", [](std::vector<uint8_t> &f) { put_le32(f, 4, 0x20000000); }, 0,
       "reserved group table beyond map, bail\n", "alice", true, ""},
      {"reserved name at size", [](std::vector<uint8_t> &f) { put_le32(f, kRoffs, 8192); }, 0,
       "reserved group item 0 beyond map, bail\n", "alice", true, ""},
      {"reserved name offset huge", [](std::vector<uint8_t> &f) { put_le32(f, kRoffs, 0xFFFFFFF0); }, 0,
       "reserved group item 0 beyond map, bail\n", "alice", true, ""},
      {"reserved name unterminated at end",
       [](std::vector<uint8_t> &f) {
         // Puts the name in the last 13 bytes, from 8179 on, so no zero byte follows it. The
         // comparison must stop at the end of the map and report no match, without a message.
         std::string n = KALVOR_ADMINS_GROUP;
         std::copy(n.begin(), n.end(), f.end() - static_cast<long>(n.size()));
         put_le32(f, kRoffs, static_cast<uint32_t>(f.size() - n.size()));
       },
       0, "", "alice", true, ""},
      {"user name offset at size", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0), 8192); }, 1001, "", "alice",
       false, "user item 0 name beyond map, bail\n"},
      {"user name length wraps", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0) + 4, 0xFFFFFFF0); }, 1001, "",
       "alice", false, "user item 0 name beyond map, bail\n"},
      {"user name ends at size",
       [](std::vector<uint8_t> &f) {
         std::copy_n("alice", 5, f.end() - 5);
         // The length stays 5, so the name would end at 8187 + 5 = 8192 and its closing zero would
         // lie outside. That is refused as out of range.
         put_le32(f, uitem(0), 8192 - 5);
       },
       1001, "", "alice", false, "user item 0 name beyond map, bail\n"},
      {"user name unterminated",
       [](std::vector<uint8_t> &f) {
         std::copy_n("alicex", 6, f.end() - 6);
         // The five bytes of "alice" now start at 8186 and fit, but the byte after them, at 8191,
         // is 'x' and not zero. The entry is in range and just does not match, so nothing is
         // printed.
         put_le32(f, uitem(0), 8192 - 6);
       },
       1001, "", "alice", false, ""},
      {"user name length shorter than name", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0) + 4, 4); }, 1001, "",
       "alic", false, ""},
      {"gid array past the end", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0) + 8, 8192 - 4); }, 1001, "",
       "alice", false, "group item 0 name beyond map, bail\n"},
      {"gid count wraps", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0) + 12, 0x40000001); }, 1001, "", "alice",
       false, "group item 0 name beyond map, bail\n"},
      {"gid offset huge", [](std::vector<uint8_t> &f) { put_le32(f, uitem(0) + 8, 0xFFFFFFFC); }, 1001, "", "alice",
       false, "group item 0 name beyond map, bail\n"},
      {"gid array ends exactly at the end",
       [](std::vector<uint8_t> &f) {
         // The last valid position for one gid: 8188 + 4 = 8192, exactly the size. An end equal to
         // the size must be accepted, unlike for a name, which needs one more byte.
         put_le32(f, f.size() - 4, 77);
         put_le32(f, uitem(2) + 8, 8192 - 4);
       },
       1001, "", "carol", true, ""},
      {"user table beyond", [](std::vector<uint8_t> &f) { put_le32(f, 8, 8192 - 8); }, 1001, "", "alice", false,
       "user table beyond map, bail\n"},
      {"user table offset huge", [](std::vector<uint8_t> &f) { put_le32(f, 8, 0xFFFFFFF8); }, 1001, "", "alice", false,
       "user table beyond map, bail\n"},
      // The search validates entries only up to the match.
      {"bad entry after the match", [](std::vector<uint8_t> &f) { put_le32(f, uitem(1), 0xFFFFFFFF); }, 1001, "",
       "alice", true, ""},
      {"bad entry before the match", [](std::vector<uint8_t> &f) { put_le32(f, uitem(1), 0xFFFFFFFF); }, 1001, "",
       "carol", false, "user item 1 name beyond map, bail\n"},
      {"user count past the table", [](std::vector<uint8_t> &f) { put_le32(f, 12, 0xFFFFFFFF); }, 1001, "", "dave",
       false, "user item 3 name beyond map, bail\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one corruption does not carry over into the next.
    std::vector<uint8_t> f = sample().build();
    ASSERT_EQ(f.size(), 8192u);
    c.corrupt(f);
    {
      // The block ends this capture before the next one starts, since its destructor would
      // otherwise send the second lookup's messages to stderr.
      DiagCapture diag;
      EXPECT_EQ(reserved(f, KALVOR_ADMINS_GROUP), c.admins);
      EXPECT_EQ(diag.text(), c.rdiag);
    }
    DiagCapture diag;
    Lookup r = lookup(f, c.user);
    EXPECT_EQ(r.found, c.found);
    std::string text = diag.text();
    // Only the start of the trace is checked, as the offset and gids after it differ from case to
    // case.
    if (c.found) EXPECT_EQ(text.rfind("New gid list begins", 0), 0u) << text;
    else EXPECT_EQ(text, c.udiag);
  }
}

TEST(GroupListLookup, ShortOrAbsentMapsAreRefused) {
  std::vector<uint8_t> full = sample().build();
  for (uint32_t size : {0u, 16u, 4096u, 8191u}) {
    SCOPED_TRACE(size);
    // Copies just the first bytes, so the buffer really ends at the size passed.
    std::vector<uint8_t> f(full.begin(), full.begin() + size);
    DiagCapture diag;
    int count = -1;
    EXPECT_EQ(kalvor_getgrouplist(f.data(), size, "alice", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kalvor_reserved_gid(f.data(), size, KALVOR_ADMINS_GROUP), 0u);
    // The message appears twice, once for each of the two lookups.
    EXPECT_EQ(diag.text(), "map too short, bail\nmap too short, bail\n");
  }
  DiagCapture diag;
  int count = -1;
  // The size alone would pass as long enough, so here the null pointer itself must be refused.
  EXPECT_EQ(kalvor_getgrouplist(nullptr, 8192, "alice", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(kalvor_reserved_gid(nullptr, 8192, KALVOR_ADMINS_GROUP), 0u);
}
