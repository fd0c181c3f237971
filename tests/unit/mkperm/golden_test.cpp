// Random pairs keep the image they built when these digests were recorded: stored maps and every
// reader rely on the exact bytes, so a faster builder must not move a single one.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/shm.h>

#include "mkperm_fixture.hpp"
#include "permgen.hpp"

namespace mkperm_test {
namespace {

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

TEST_F(MkpermTest, RandomPairsBuildTheRecordedImages) {
  kvgen::Header named;
  named.mapname = "golden";
  named.version = std::string(36, 'v');
  named.generation = 77;
  named.timestamp = -3;
  named.extra_name_bytes = 9;
  struct Case {
    const char *name;
    kvgen::RandomSpec spec;
    kvgen::Header header;
    uint64_t digest;
  } cases[] = {
      {"root alone", {1, 3, 16, 1}, {}, 0xbec336e6c3afe361ull},
      {"usual mix", {3000, 3, 16, 1}, {}, 0x367d47697b4e383full},
      {"no entries, narrow and deep", {20000, 0, 2, 7}, {}, 0x49298d690d9f2c9full},
      {"many entries, wide", {5000, 12, 200, 3}, named, 0xe2b3fcb3180bafc4ull},
      {"one entry at most", {40000, 0.5, 8, 11}, {}, 0x49c6423d945d8961ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kvgen::Totals t;
    ASSERT_TRUE(kvgen::write_random_pair(c.spec, size_path(), data_path(), c.header, &t));
    Built b = build();
    ASSERT_EQ(b.build_rc, 0);
    ASSERT_EQ(b.memsize, t.image_size() + c.header.extra_name_bytes);
    EXPECT_TRUE(b.guard_intact);
    const uint64_t got = fnv1a(b.image.data(), b.image.size());
    EXPECT_EQ(got, c.digest) << std::hex << "0x" << got;
    std::string persisted = kvtest::read_file(KALVOR_PERMBE_MAP_PATH);
    EXPECT_EQ(fnv1a(reinterpret_cast<const uint8_t *>(persisted.data()), persisted.size()), got);
  }
}

// The loader builds into a segment of its own, which leaves the pages it does not need
// unallocated, and over whatever map the last load persisted.
TEST_F(MkpermTest, SegmentBuildsEqualMemoryBuilds) {
  ASSERT_TRUE(kvgen::write_random_pair({30000, 3, 16, 5}, size_path(), data_path()));
  const std::string size_json = kvtest::read_file(size_path()), data_json = kvtest::read_file(data_path());
  const Built mem = build();
  ASSERT_EQ(mem.build_rc, 0);
  const std::string older[] = {std::string(mem.image.size() + 100000, '\x5a'), std::string(1000, '\x5a'), ""};
  for (const std::string &old : older) {
    SCOPED_TRACE(old.size());
    kvtest::write_file(KALVOR_PERMBE_MAP_PATH, old);
    write_pair(size_json, data_json);
    memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
    ASSERT_EQ(get_permbe_shmsize(size_path().c_str(), data_path().c_str(), &ms), 0);
    ASSERT_EQ(ms->memsize, mem.image.size());
    const int id = shmget(IPC_PRIVATE, ms->memsize, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void *addr = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    ASSERT_NE(addr, reinterpret_cast<void *>(-1));
    ms->membuf = addr;
    EXPECT_EQ(init_permbe_shm(ms), 0);
    EXPECT_EQ(std::memcmp(addr, mem.image.data(), mem.image.size()), 0);
    free_permbe_summary(ms);
    shmdt(addr);
    const std::string persisted = kvtest::read_file(KALVOR_PERMBE_MAP_PATH);
    EXPECT_TRUE(std::vector<uint8_t>(persisted.begin(), persisted.end()) == mem.image);
  }
}

}  // namespace
}  // namespace mkperm_test
