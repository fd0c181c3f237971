// Corrupt images: every lookup gives the error result and reads nothing outside the image
// (run under AddressSanitizer, an image buffer is exactly its size).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kalvor_log.h"
#include "lookup_fixture.hpp"
#include "syslog_capture.hpp"

namespace lookup_test {
namespace {

using kvfix::get_u32;
using kvfix::put_u32;
namespace L = kvfix::layout;

// The paths cover a file, folders, a name below an empty folder, non-ASCII case folding, entries
// inherited from the root, the root itself and a name that is not in the tree.
const char *const kPaths[] = {"/Docs/report.txt", "/docs", "/Docs/Sub/deep.txt", "/Docs/Empty/x",
                              "/\xc3\xa4pfel/\xc3\xbcl.txt", "/NoAcl/x", "/", "Docs/new"};

// Runs every path through the lookup and the access-list reads; returns how many lookups
// reported the corrupt-map result.
int exercise(const void *map) {
  int corrupt = 0;
  for (const char *p : kPaths) {
    LookupResult r = lookup(map, p);
    EXPECT_TRUE(r.rc == SHM_MEMBE_OK || r.rc == SHM_MEMBE_OK_NAMEREMAPPED || r.rc == SHM_MEMBE_ERR_BADARGS) << r.rc;
    if (r.rc == SHM_MEMBE_ERR_BADARGS) {
      ++corrupt;
      // A refused lookup gives no usable offset, so the access-list reads are skipped for this
      // path.
      continue;
    }
    kalvor_acl_t *acl = nullptr;
    int rc = get_nonempty_kalvoracl_fromfselemoffset(map, r.offset, &acl);
    EXPECT_TRUE(rc == SHM_MEMBE_OK || rc == SHM_MEMBE_ERR_BADARGS || rc == SHM_MEMBE_ERR_BAD_ACL) << rc;
    if (acl) release(acl);
    // Only the element's own list is read here, without climbing. Its result code is not checked:
    // the call is made for the memory it reads.
    if (get_kalvoracl_fromfselemoffset(map, r.offset, &acl) == SHM_MEMBE_OK) release(acl);
  }
  return corrupt;
}

uint32_t section_start(const std::vector<uint8_t> &b, uint32_t field) { return get_u32(b, field); }

class CorruptMap : public ::testing::Test {
 protected:
  kvfix::Image img_ = kvfix::build_image(sample_tree());
  // offset_of counts from the first element, which follows the header, so adding the header size
  // gives a byte position in the image. A path that is not in the tree makes at() throw.
  uint32_t elem(const std::string &path) const { return L::header_size + img_.offset_of.at(path); }
};

TEST_F(CorruptMap, MissingArgumentsAndWrongSignature) {
  kv_log_set_ungated(1);
  kvtest::LogCapture cap;
  path_array_t *pa = nullptr;
  // The length 6 is the five characters of /Docs plus the terminating zero.
  ASSERT_NE(get_path_elem_smb4("/Docs", 6, &pa), nullptr);
  uint32_t off = 0;
  // A null map has its own result from the lookup, while a wrong signature below gives the same
  // BADARGS as other damage.
  EXPECT_EQ(find_fselem_fromname(nullptr, pa, &off), SHM_MEMBE_ERR_MAP_CORRUPTION);
  EXPECT_TRUE(cap.contains("NULL perm map"));
  Mapped m(img_.bytes);
  EXPECT_EQ(find_fselem_fromname(m.map(), nullptr, &off), SHM_MEMBE_ERR_BADARGS);
  EXPECT_TRUE(cap.contains("Null file path"));
  kalvor_acl_t *acl = nullptr;
  EXPECT_EQ(get_nonempty_kalvoracl_fromfselemoffset(nullptr, 0, &acl), SHM_MEMBE_ERR_BADARGS);
  EXPECT_TRUE(cap.contains("Invalid perm map"));

  put_u32(m.bytes, L::h_signature, 0x1EA78EAE);
  EXPECT_EQ(find_fselem_fromname(m.map(), pa, &off), SHM_MEMBE_ERR_BADARGS);
  EXPECT_TRUE(cap.contains("Corrupted map"));
  EXPECT_EQ(get_nonempty_kalvoracl_fromfselemoffset(m.map(), 0, &acl), SHM_MEMBE_ERR_BADARGS);
  EXPECT_EQ(acl, nullptr);
  cleanup_path_array_smb4(&pa);
  kv_log_set_ungated(0);
}

TEST_F(CorruptMap, HostileOffsetsAreRefused) {
  const uint32_t ls = section_start(img_.bytes, L::h_list_offset);
  const uint32_t docs = elem("/Docs"), sub = elem("/Docs/Sub");
  // Within an element, the parent is at +4, the name offset at +8, the child list offset at +12
  // and the access list offset at +16. The last three are relative to their own sections, so the
  // section start is added.
  const uint32_t docs_list = ls + get_u32(img_.bytes, docs + 12);
  struct Case {
    const char *what;
    uint32_t at;
    uint32_t value;
  } cases[] = {
      {"section larger than the image", L::h_list_size, 0x7FFFFFFF},
      {"sections overlap", L::h_acl_offset, section_start(img_.bytes, L::h_acl_offset) - 4},
      {"child offset past the section", docs_list + 12, 0xFFFFFFF0},
      {"child offset inside an element", docs_list + 12, 24 + 4},
      {"child count past the section", docs_list + 4, 0x40000000},
      {"child list offset past the section", docs + 12, 0xFFFFFFFC},
      {"name offset past the section", docs + 8, 0xFFFFFFF8},
      {"access list offset past the section", docs + 16, 0x7FFFFFFF},
      {"parent past the section", sub + 4, 0x00FFFFF0},
      {"parent is itself", sub + 4, img_.offset_of.at("/Docs/Sub")},
      {"root not marked as root", L::header_size + 4, 0},
  };
  for (const Case &c : cases) {
    // Each case damages a fresh copy, so one change cannot hide another.
    Mapped m(img_.bytes);
    put_u32(m.bytes, c.at, c.value);
    exercise(m.map());
    // Damage may be refused by the lookup or only later, when the access list is fetched. deep.txt
    // and Sub have no entries of their own, so the fetch has to climb to Docs and follow the
    // parent fields. With Sub as its own parent, a climb without a check would never end. The
    // second lookup runs only if the first was not refused.
    EXPECT_EQ(lookup(m.map(), "/Docs/Sub/deep.txt").rc == SHM_MEMBE_ERR_BADARGS ||
                  [&] {
                    LookupResult r = lookup(m.map(), "/Docs/Sub/deep.txt");
                    kalvor_acl_t *acl = nullptr;
                    int rc = get_nonempty_kalvoracl_fromfselemoffset(m.map(), r.offset, &acl);
                    if (acl) release(acl);
                    return rc == SHM_MEMBE_ERR_BADARGS;
                  }(),
              true)
        << c.what;
  }
}

TEST_F(CorruptMap, NameAndEntryCountsPastTheirSections) {
  const uint32_t nm = section_start(img_.bytes, L::h_nameelem_offset);
  const uint32_t acls = section_start(img_.bytes, L::h_acl_offset);
  const uint32_t docs = elem("/Docs");
  {
    Mapped m(img_.bytes);
    // The record begins with the name length. Setting its two low bytes makes it at least 65535,
    // and the lookup must report damage instead of treating the name as a mismatch.
    const uint32_t rec = nm + get_u32(m.bytes, docs + 8);
    m.bytes[rec] = 0xFF;  // name_len 65535+
    m.bytes[rec + 1] = 0xFF;
    EXPECT_EQ(lookup(m.map(), "/Docs").rc, SHM_MEMBE_ERR_BADARGS);
  }
  {
    Mapped m(img_.bytes);
    // The entry count follows the four-byte signature. For an entry size that is a multiple of 8,
    // this count times the size is 0 in 32-bit arithmetic, so a bounds check computed that way
    // would let it through.
    put_u32(m.bytes, acls + get_u32(m.bytes, docs + 16) + 4, 0x20000000);
    kalvor_acl_t *acl = nullptr;
    EXPECT_EQ(get_nonempty_kalvoracl_fromfselemoffset(m.map(), img_.offset_of.at("/Docs"), &acl),
              SHM_MEMBE_ERR_BADARGS);
    const beacl_t *bacl = nullptr;
    EXPECT_EQ(get_bacl_fromfselem(m.map(), img_.offset_of.at("/Docs"), &bacl), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(bacl, nullptr);
  }
  {
    Mapped m(img_.bytes);
    // Here the list lies within its section and only its content is wrong, hence BAD_ACL and not
    // BADARGS.
    put_u32(m.bytes, acls + get_u32(m.bytes, docs + 16) + 8, 7);  // an entry of an unknown id type
    kalvor_acl_t *acl = nullptr;
    EXPECT_EQ(get_nonempty_kalvoracl_fromfselemoffset(m.map(), img_.offset_of.at("/Docs"), &acl),
              SHM_MEMBE_ERR_BAD_ACL);
    EXPECT_EQ(acl, nullptr);
  }
}

TEST_F(CorruptMap, EveryByteFlipped) {
  const std::vector<uint8_t> &good = img_.bytes;
  int refused = 0;
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, static_cast<uint8_t>(good[i] + 1)}) {
      if (v == good[i]) continue;
      Mapped m(good);
      m.bytes[i] = v;
      // This counts images, not paths. A changed id or mask can leave a valid image, so refusal is
      // not required for every flip, only for some over the whole run.
      refused += exercise(m.map()) > 0;
    }
  EXPECT_GT(refused, 0);
}

TEST_F(CorruptMap, RandomDamage) {
  // The fixed seed makes each run apply the same damage, so a failure can be repeated.
  std::mt19937 rng(20261214);
  const std::vector<uint8_t> &good = img_.bytes;
  for (int iter = 0; iter < 20000; ++iter) {
    Mapped m(good);
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      // Leaving out the last three positions keeps a four-byte write inside the image: the highest
      // start is size minus 4.
      size_t at = rng() % (good.size() - 3);
      if (rng() % 2)
        put_u32(m.bytes, at, rng());
      else
        m.bytes[at] = static_cast<uint8_t>(rng());
    }
    exercise(m.map());
  }
}

TEST_F(CorruptMap, TruncatedImages) {
  // A recorded size shorter than the sections the header announces refuses the image.
  for (size_t cut : {size_t{176}, size_t{300}, img_.bytes.size() / 2, img_.bytes.size() - 1}) {
    // The copy is exactly cut bytes long while its header still announces the full sections, so a
    // read past the cut leaves the buffer and AddressSanitizer reports it. Even one missing byte
    // must be refused.
    std::vector<uint8_t> part(cut);
    std::memcpy(part.data(), img_.bytes.data(), cut);
    Mapped m(part);
    EXPECT_EQ(lookup(m.map(), "/Docs").rc, SHM_MEMBE_ERR_BADARGS) << cut;
  }
}

}  // namespace
}  // namespace lookup_test
