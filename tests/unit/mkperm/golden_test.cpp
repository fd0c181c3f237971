// Random pairs keep the image they built when these digests were recorded: stored maps and every
// reader rely on the exact bytes, so a faster builder must not move a single one.
#include <cinttypes>
#include <cstdio>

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

}  // namespace
}  // namespace mkperm_test
