// Pass 1 over the size file, the start-up load of the persisted image, and the image file's
// writer and reader.
#include <cstddef>
#include <functional>

#include "mkperm_fixture.hpp"

#include <sys/stat.h>

namespace mkperm_test {
namespace {

// Calls pass 1, the image initialiser and the image file functions directly where one step is
// under test, and the fixture's build() where both passes matter. A JSON pair leads through
// get_permbe_shmsize to a filled context, whose memsize tells the caller how large a buffer to
// supply before the next step. Without a pair, the image comes from the persisted map instead.
// Expected images are made by kvfix::build_image and compared as raw bytes, and damaged ones are
// copies of them with a few bytes or the length changed.
const char *k_data = R"([{"NUMCHILDREN":1},{"DIR":"/","ACL":[{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{}},
                         {"GROUPS":{}}],"CHILDREN":[{"NUMCHILDREN":0}]}])";

// The totals fit k_data: one element, no access entries and 2 name bytes for "/". The extra text
// goes in before the closing brace and needs a leading comma; it may repeat a key, in which case
// the later value counts.
std::string size_doc(const std::string &mapname, const std::string &version, const std::string &more = "") {
  return R"({"MAPNAME":")" + mapname + R"(","VERSION":")" + version +
         R"(","GENERATIONNUM":3,"TIMESTAMP":4,"TOTALFSELEMS":1,"TOTALACES":0,"TOTALNAMELEN":2)" + more + "}";
}

// Calls pass 1 alone, so the code comes from the size file and not from building the tree. The
// limits are tried on both sides: a map name may have 31 bytes but not 32, a version 36 but not
// 37.
TEST_F(MkpermTest, SizeFileLimitsAndGrammar) {
  struct Case {
    const char *name;
    // Example for the image limit: 100000000 elements fit in 32 bits, but at 60 bytes each they
    // need 6000000000 bytes, more than the 4294967296 that a 32-bit size can count. Pass 1
    // therefore has to check the computed sum as well as each total.
    std::string doc;
    int rc;
  } cases[] = {
      {"map name of 31 bytes", size_doc(std::string(31, 'a'), "v"), 0},
      {"map name of 32 bytes", size_doc(std::string(32, 'a'), "v"), 1},
      {"version of 36 bytes", size_doc("m", std::string(36, 'b')), 0},
      {"version of 37 bytes", size_doc("m", std::string(37, 'b')), 1},
      {"unknown key", size_doc("m", "v", R"(,"EXTRA":1)"), 1},
      {"lower-case key", R"({"mapname":"m"})", 1},
      {"string for a number", size_doc("m", "v", R"(,"TOTALACES":"1")"), 1},
      {"number for a string", R"({"MAPNAME":5})", 1},
      {"negative total", size_doc("m", "v", R"(,"TOTALACES":-1)"), 1},
      {"total beyond 32 bits", size_doc("m", "v", R"(,"TOTALFSELEMS":4294967296)"), 1},
      {"image beyond 4 GiB", size_doc("m", "v", R"(,"TOTALFSELEMS":100000000)"), 1},
      {"nested object", R"({"MAPNAME":{}})", 1},
      {"array", "[]", 1},
      {"two objects", size_doc("m", "v") + "{}", 1},
      {"empty file", "", 1},
      {"unterminated", R"({"MAPNAME":"m")", 1},
      {"with comments", "// size\n" + size_doc("m", "v") + " /* end */", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_pair(c.doc, k_data);
    memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
    EXPECT_EQ(get_permbe_shmsize(size_path().c_str(), data_path().c_str(), &ms), c.rc);
    // Runs after refusals too, so the context has to be fit for freeing however far pass 1 got.
    free_permbe_summary(ms);
    // Pass 1 leaves the files to pass 2.
    EXPECT_TRUE(kvtest::exists(size_path()));
  }
}

TEST_F(MkpermTest, SizeFileFillsTheContextAndTheHeader) {
  // Repeats the three totals of size_doc with new values. The memsize checked below shows that the
  // later ones are used.
  write_pair(size_doc("map", std::string(36, 'V'), R"(,"TOTALFSELEMS":3,"TOTALACES":5,"TOTALNAMELEN":40)"), k_data);
  // Starts from a null pointer, so pass 1 has to allocate the context itself; the fixture's
  // build() hands in a zeroed one.
  memsummary_t *ms = nullptr;
  ASSERT_EQ(get_permbe_shmsize(size_path().c_str(), data_path().c_str(), &ms), 0);
  ASSERT_NE(ms, nullptr);
  EXPECT_STREQ(ms->mapname, "map");
  // Compared by length because a version of 36 bytes fills its field and leaves no room for a
  // terminator.
  EXPECT_EQ(std::string(ms->version, 36), std::string(36, 'V'));
  EXPECT_EQ(ms->generationnum, 3u);
  EXPECT_EQ(ms->timestamp, 4);
  // 40 name bytes, 12 for each of 5 access entries, 60 for each of 3 elements and 176 fixed bytes:
  // 40 + 60 + 180 + 176 = 456.
  EXPECT_EQ(ms->memsize, 40u + 12 * 5 + 60 * 3 + 176);
  EXPECT_STREQ(ms->perm_map_name_size, size_path().c_str());
  EXPECT_STREQ(ms->perm_map_name_data, data_path().c_str());
  // Filled with a non-zero byte, so the zero found at offset 68 must have been written by
  // init_shmbe.
  std::vector<uint8_t> buf(ms->memsize, 0xEE);
  // The buffer stays the vector's: free_permbe_summary must not release membuf, or the memory
  // would be freed twice.
  ms->membuf = buf.data();
  ASSERT_EQ(init_shmbe(ms), 0);
  // Read at its raw offset: the version takes bytes 32 to 67, so the next field starts at 68.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&buf[32]), 36), std::string(36, 'V'));
  EXPECT_EQ(buf[68], 0) << "nextmap follows the unterminated version";
  free_permbe_summary(ms);
}

TEST_F(MkpermTest, MissingOrUnusableFiles) {
  // Both regular files are valid and present, so each case fails only because of the path it
  // swaps.
  kvtest::write_file(size_path(), size_doc("m", "v"));
  kvtest::write_file(data_path(), k_data);
  const std::string missing = dir_ / "missing.json";
  mkdir((dir_ / "adir").c_str(), 0755);
  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer
  // and hang the test, so pass 1 has to refuse it without waiting.
  mkfifo((dir_ / "fifo").c_str(), 0600);
  struct Case {
    const char *name;
    std::string size_file, data_file;
    int rc;
    const char *log;
  } cases[] = {
      {"only the size file given", size_path(), "", 3, ",5,perm be JSON files are not given,1\n"},
      {"only the data file given", "", data_path(), 3, ",5,perm be JSON files are not given,1\n"},
      {"size file missing", missing, data_path(), 7, ",5,Missing JSON size file,1\n"},
      {"data file missing", size_path(), missing, 8, ",5,Missing JSON data file,1\n"},
      {"data file is a folder", size_path(), dir_ / "adir", 8, ",5,Missing JSON data file,1\n"},
      {"size file is a FIFO", dir_ / "fifo", data_path(), 3, "Cannot open perm size file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case, since several expect the same text and an older line would satisfy
    // the search.
    unlink(KALVOR_PERM_LOG_PATH);
    Built b = build(c.size_file.c_str(), c.data_file.c_str());
    EXPECT_EQ(b.shmsize_rc, c.rc);
    EXPECT_NE(perm_log().find(c.log), std::string::npos) << perm_log();
    EXPECT_TRUE(kvtest::exists(size_path())) << "files stay when the build never reads them";
    EXPECT_TRUE(kvtest::exists(data_path()));
  }
}

// Goes through three states of the persisted file: absent, damaged and good. SetUp has removed the
// map, so the first build finds none.
TEST_F(MkpermTest, StartUpLoadReadsThePersistedImage) {
  // No persisted image: 9.
  Built none = build(nullptr, nullptr);
  EXPECT_EQ(none.shmsize_rc, SHM_MEMBE_ERR_NOCACHE_FILE);
  EXPECT_NE(perm_log().find(",5,Perm map location does not exist /etc/kalvor/.permbe_map,4\n"), std::string::npos);

  // A wrong signature: 12, no map.
  kvfix::Image img = kvfix::build_image(dir("/", {user(1, 7)}, {leaf("a")}));
  std::vector<uint8_t> bad = img.bytes;
  // Changes just the four signature bytes; the length and the rest of the header stay valid, so
  // nothing else can cause the refusal.
  kvfix::put_u32(bad, 172, 0x12345678);
  kvtest::write_file(KALVOR_PERMBE_MAP_PATH, std::string(bad.begin(), bad.end()));
  Built wrong = build("", "");
  // Pass 1 accepts the file despite the signature; the check that refuses it comes in pass 2.
  EXPECT_EQ(wrong.shmsize_rc, 0);
  EXPECT_EQ(wrong.build_rc, SHM_MEMBE_ERR_PERMMAP_RDERR);

  // A good image comes back byte for byte.
  unlink(KALVOR_PERM_LOG_PATH);
  kvtest::write_file(KALVOR_PERMBE_MAP_PATH, std::string(img.bytes.begin(), img.bytes.end()));
  Built good = build(nullptr, nullptr);
  ASSERT_EQ(good.build_rc, 0);
  // Vector equality includes the length, so the memsize found by pass 1 must equal the size of the
  // persisted file.
  EXPECT_EQ(good.image, img.bytes);
  EXPECT_NE(perm_log().find(",1,Successfully read the permission map,0\n"), std::string::npos) << perm_log();
}

// Bad arguments come first, while no file exists at the path; then writing, rewriting and reading
// use that one file in turn, so the order of the steps matters.
TEST_F(MkpermTest, ImageFileWriterAndReader) {
  kvfix::Image img = kvfix::build_image(dir("/", {}, {leaf("a")}));
  std::vector<uint8_t> &m = img.bytes;
  const std::string path = dir_ / "image";
  EXPECT_EQ(persist_perm_map(nullptr, m.data(), m.size()), 3);
  EXPECT_EQ(persist_perm_map(path.c_str(), nullptr, m.size()), 3);
  EXPECT_EQ(persist_perm_map(path.c_str(), m.data(), 0), 3);
  // The right length but all zeroes, so only a look at the content can refuse it.
  std::vector<uint8_t> blank(m.size(), 0);
  EXPECT_EQ(persist_perm_map(path.c_str(), blank.data(), blank.size()), 3) << "no header signature";
  EXPECT_EQ(persist_perm_map((dir_ / "no/such/dir").c_str(), m.data(), m.size()), 11);
  ASSERT_EQ(persist_perm_map(path.c_str(), m.data(), m.size()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A map is rewritten over the one before it: a longer or shorter old file leaves exactly the
  // new bytes, and the file keeps its inode.
  const kvfix::Image big = kvfix::build_image(dir("/", {user(1, 7)}, {leaf("a"), dir("bb", {group(2, 1)}, {leaf("c")})}));
  // The longer image goes first, over the short one, then the short one over the longer. The
  // second step would leave old bytes at the end if the file were not cut to the new length. The
  // cast gives both pointers one type, which the braced list needs.
  for (const std::vector<uint8_t> *next : {&big.bytes, static_cast<const std::vector<uint8_t> *>(&m)}) {
    ASSERT_EQ(persist_perm_map(path.c_str(), next->data(), next->size()), 0);
    std::string back = kvtest::read_file(path);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), *next);
    struct stat again {};
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    // The same inode means the file was rewritten in place and not replaced by renaming a new one
    // over it.
    EXPECT_EQ(again.st_ino, st.st_ino);
  }

  // Ten bytes more than the image, filled with 0xEE, so that the zeroing behind the image can be
  // seen.
  std::vector<uint8_t> back(m.size() + 10, 0xEE);
  EXPECT_EQ(readperms_from_map(nullptr, back.data(), back.size()), 3);
  EXPECT_EQ(readperms_from_map(path.c_str(), nullptr, back.size()), 3);
  EXPECT_EQ(readperms_from_map((dir_ / "missing").c_str(), back.data(), back.size()), 3);
  // One byte too little room has its own code, 13, apart from the 12 for a file whose content is
  // unusable.
  EXPECT_EQ(readperms_from_map(path.c_str(), back.data(), m.size() - 1), 13);
  ASSERT_EQ(readperms_from_map(path.c_str(), back.data(), back.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + m.size()), m);
  EXPECT_EQ(back[m.size()], 0) << "the rest of the buffer is zeroed";
  kvtest::write_file(path, "short");
  EXPECT_EQ(readperms_from_map(path.c_str(), back.data(), back.size()), 12);
}

TEST_F(MkpermTest, DamagedPersistedMapIsNotLoaded) {
  // The signature survives these; the sizes in the header no longer fit the file.
  const kvfix::Image img = kvfix::build_image(dir("/", {}, {leaf("a"), dir("d", {}, {leaf("b")})}));
  // Taken from the struct, so the damage stays on the right field if the header layout moves.
  const size_t acl_size_at = offsetof(kalvor_be_header_t, acl_size);
  const size_t next_free_list_at = offsetof(kalvor_be_header_t, next_free_list);
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
  } cases[] = {
      {"cut in half", [](std::vector<uint8_t> &m) { m.resize(m.size() / 2); }},
      {"last byte missing", [](std::vector<uint8_t> &m) { m.pop_back(); }},
      {"header only", [](std::vector<uint8_t> &m) { m.resize(KALVOR_BE_HEADER_SIZE); }},
      {"section larger than the file",
       [&](std::vector<uint8_t> &m) { kvfix::put_u32(m, acl_size_at, kvfix::get_u32(m, acl_size_at) + 4096); }},
      {"next free list past its section", [&](std::vector<uint8_t> &m) { kvfix::put_u32(m, next_free_list_at, 1u << 30); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so damage does not add up.
    std::vector<uint8_t> m = img.bytes;
    c.damage(m);
    kvtest::write_file(KALVOR_PERMBE_MAP_PATH, std::string(m.begin(), m.end()));
    // Has 4096 bytes to spare, so a refusal cannot come from a small buffer. The case that
    // enlarges acl_size by 4096 would still fit in here; only a comparison with the file's real
    // length exposes it.
    std::vector<uint8_t> back(img.bytes.size() + 4096);
    EXPECT_EQ(readperms_from_map(KALVOR_PERMBE_MAP_PATH, back.data(), back.size()), SHM_MEMBE_ERR_PERMMAP_RDERR);
    // Only checked to be non-zero, because either pass may refuse the file: a failure in pass 1
    // leaves build_rc at -1.
    EXPECT_NE(build(nullptr, nullptr).build_rc, 0) << "the start-up load refuses it";
  }
}

}  // namespace
}  // namespace mkperm_test
