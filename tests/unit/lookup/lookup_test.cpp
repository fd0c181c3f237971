// Path splitting, lookup and effective access lists on fixture images.
#include <gtest/gtest.h>

#include <type_traits>

#include <functional>
#include <sys/stat.h>

#include "kalvor_mkperm.h"
#include "test_env.hpp"

#include "lookup_fixture.hpp"

namespace lookup_test {
#define PV(x) static_cast<std::remove_cvref_t<decltype(x)>>(x)  // a copy: the image is packed

namespace {

// Where images come from: every lookup case runs on the writer's images and on the builder's
// from the same tree rendered as its JSON pair.
struct Source {
  const char *name;
  std::function<std::vector<uint8_t>(const kvfix::Node &)> build;
};

// The real builder's image of a tree (it persists to /etc/kalvor and logs to /var/log: sandbox).
std::vector<uint8_t> built(const kvfix::Node &tree) {
  mkdir("/etc/kalvor", 0755);
  kvtest::TempDir dir;
  kvtest::write_file(dir / "size.json", kvfix::size_json(tree));
  kvtest::write_file(dir / "data.json", kvfix::data_json(tree));
  memsummary_t *ms = nullptr;
  std::vector<uint8_t> image;
  if (get_permbe_shmsize((dir / "size.json").c_str(), (dir / "data.json").c_str(), &ms) == SHM_MEMBE_OK) {
    image.assign(ms->memsize, 0);
    ms->membuf = image.data();
    if (init_permbe_shm(ms) != SHM_MEMBE_OK) image.clear();
  }
  free_permbe_summary(ms);
  return image;
}

const Source kSources[] = {
    {"writer", [](const kvfix::Node &n) { return kvfix::build_image(n).bytes; }},
    {"builder", built},
};

class LookupTest : public ::testing::TestWithParam<Source> {
 protected:
  LookupTest() : img_(kvfix::build_image(sample_tree())), map_(GetParam().build(sample_tree())) {}
  void SetUp() override { ASSERT_FALSE(map_.bytes.empty()) << GetParam().name << " built no image"; }
  uint32_t off(const std::string &path) const { return img_.offset_of.at(path); }
  kvfix::Image img_;  // only for the offsets of the elements
  Mapped map_;
};

TEST_P(LookupTest, ResultsAndOffsets) {
  struct Case {
    const char *path;
    int rc;
    const char *element;
  } cases[] = {
      {"/Docs/report.txt", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/report.txt"},  // a file
      {"/Docs", SHM_MEMBE_OK, "/Docs"},                                      // a folder with children
      {"/docs", SHM_MEMBE_OK, "/Docs"},                                      // ASCII case ignored
      {"/DOCS/REPORT.TXT", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/report.txt"},
      {"/Docs/new", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs"},                     // leaves the map
      {"/Docs/new/deeper/still", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs"},
      {"/Docs/Sub/deep.txt", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/Sub/deep.txt"},
      {"/Docs/Empty", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/Empty"},             // empty folder: no child list
      {"/Docs/Empty/x", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/Empty"},
      {"/Docs/report.txt/x", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/report.txt"},
      {"/", SHM_MEMBE_OK_NAMEREMAPPED, "/"},
      {"//", SHM_MEMBE_OK_NAMEREMAPPED, "/"},
      {"Docs/report.txt", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/report.txt"},    // no leading slash
      {"//Docs///report.txt//", SHM_MEMBE_OK_NAMEREMAPPED, "/Docs/report.txt"},
      {"/Doc", SHM_MEMBE_OK_NAMEREMAPPED, "/"},                              // prefixes do not match
      {"/Docsx", SHM_MEMBE_OK_NAMEREMAPPED, "/"},
      {"/\xc3\xa4PFEL", SHM_MEMBE_OK, "/\xc3\x84pfel"},                      // non-ASCII case via Samba
      {"/\xc3\x84pfel/\xc3\xbcL.TXT", SHM_MEMBE_OK_NAMEREMAPPED, "/\xc3\x84pfel/\xc3\x9cl.txt"},
      {"/\xc3\x84pfel/\xc3\xb6l.txt", SHM_MEMBE_OK_NAMEREMAPPED, "/\xc3\x84pfel/\xc3\x96l.txt"},
      {"/\xc3\x84pfel/\xc3\xa4l.txt", SHM_MEMBE_OK_NAMEREMAPPED, "/\xc3\x84pfel"},  // same hash, no match
  };
  for (const Case &c : cases) {
    LookupResult r = lookup(map_.map(), c.path);
    EXPECT_EQ(r.rc, c.rc) << c.path;
    EXPECT_EQ(r.offset, off(c.element)) << c.path;
  }
}

TEST_P(LookupTest, EffectiveAccessLists) {
  using V = AceView;
  const V docs_explicit[] = {{0, ACE_TYPE_USER, 1000, 7}, {0, ACE_TYPE_USER, 1001, 1},
                             {0, ACE_TYPE_GROUP, 200, 3}, {0, ACE_TYPE_GROUP, 201, 8}};
  struct Case {
    const char *path;
    std::vector<V> expect;
  } cases[] = {
      // Own entries, in data-file order: users first, then groups.
      {"/Docs", {std::begin(docs_explicit), std::end(docs_explicit)}},
      {"/Docs/report.txt", {{0, ACE_TYPE_USER, 1002, 3}}},
      // Sub and deep.txt have no entries: Docs' apply, inherited, navigate entry included.
      {"/Docs/Sub/deep.txt",
       {{1, ACE_TYPE_USER, 1000, 7}, {1, ACE_TYPE_USER, 1001, 1}, {1, ACE_TYPE_GROUP, 200, 3}, {1, ACE_TYPE_GROUP, 201, 8}}},
      {"/Docs/Empty/new.txt",
       {{1, ACE_TYPE_USER, 1000, 7}, {1, ACE_TYPE_USER, 1001, 1}, {1, ACE_TYPE_GROUP, 200, 3}, {1, ACE_TYPE_GROUP, 201, 8}}},
      {"/NoAcl/x", {{1, ACE_TYPE_GROUP, 100, 1}}},  // up to the root
      {"/", {{0, ACE_TYPE_GROUP, 100, 1}}},
  };
  for (const Case &c : cases) {
    LookupResult r = lookup(map_.map(), c.path);
    kalvor_acl_t *acl = nullptr;
    ASSERT_EQ(get_nonempty_kalvoracl_fromfselemoffset(map_.map(), r.offset, &acl), SHM_MEMBE_OK) << c.path;
    EXPECT_EQ(acl->version, KALVOR_ACL_VERSION);
    EXPECT_EQ(acl->num_aces, c.expect.size()) << c.path;
    EXPECT_EQ(entries(acl), c.expect) << c.path;
    release(acl);
  }
}

TEST_P(LookupTest, StoredOrderIsReversedAndOwnListIsExplicit) {
  const beacl_t *bacl = nullptr;
  ASSERT_EQ(get_bacl_fromfselem(map_.map(), off("/Docs"), &bacl), SHM_MEMBE_OK);
  ASSERT_EQ(PV(bacl->num_aces), 4u);
  EXPECT_EQ(PV(bacl->aces[0].idtype), IDTYPE_GID);
  EXPECT_EQ(PV(bacl->aces[0].id), 201u);  // the last group of the data file comes first
  EXPECT_EQ(PV(bacl->aces[3].idtype), IDTYPE_UID);
  EXPECT_EQ(PV(bacl->aces[3].id), 1000u);  // the first user comes last

  kalvor_acl_t *acl = nullptr;
  ASSERT_EQ(get_kalvoracl_fromfselemoffset(map_.map(), off("/Docs/Sub"), &acl), SHM_MEMBE_OK);
  EXPECT_EQ(acl->num_aces, 0u);  // the element's own, empty list: no climbing
  release(acl);
  ASSERT_EQ(get_kalvoracl_fromfselemoffset(map_.map(), off("/Docs/report.txt"), &acl), SHM_MEMBE_OK);
  EXPECT_EQ(entries(acl), (std::vector<AceView>{{0, ACE_TYPE_USER, 1002, 3}}));
  ASSERT_EQ(set_inheritance_flag(acl, 1), SHM_MEMBE_OK);
  EXPECT_EQ(entries(acl), (std::vector<AceView>{{1, ACE_TYPE_USER, 1002, 3}}));
  release(acl);
}

TEST_P(LookupTest, RootWithoutEntriesGivesEmptyInheritedList) {
  Mapped m(GetParam().build(dir("/", {}, {dir("A", {}, {leaf("b")})})));
  LookupResult r = lookup(m.map(), "/A/b");
  ASSERT_EQ(r.rc, SHM_MEMBE_OK_NAMEREMAPPED);
  kalvor_acl_t *acl = nullptr;
  ASSERT_EQ(get_nonempty_kalvoracl_fromfselemoffset(m.map(), r.offset, &acl), SHM_MEMBE_OK);
  EXPECT_EQ(acl->num_aces, 0u);
  EXPECT_EQ(kalvor_acl_first(acl), nullptr);
  release(acl);
}

TEST_P(LookupTest, RootAloneAnswersEveryPathWithTheRoot) {
  Mapped m(GetParam().build(dir("/", {user(5, 7)}, {})));
  for (const char *p : {"/", "/a", "a/b/c", ""}) {
    LookupResult r = lookup(m.map(), p);
    EXPECT_EQ(r.rc, SHM_MEMBE_OK_NAMEREMAPPED) << p;
    EXPECT_EQ(r.offset, 0u) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, LookupTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source> &i) { return std::string(i.param.name); });

// The writer lays images out independently of the builder; both must agree byte for byte.
TEST(WriterAndBuilder, SameBytes) {
  kvfix::Node trees[] = {
      sample_tree(),
      dir("/", {user(1, 7)}, {}),
      dir("/", {}, {dir("A", {}, {}), leaf(std::string(300, 'n'), {group(9, 8), user(2, 3), user(2, 1)})}),
  };
  for (const kvfix::Node &t : trees) {
    std::vector<uint8_t> theirs = built(t), ours = kvfix::build_image(t).bytes;
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(theirs[i], ours[i]) << "first difference at byte " << i;
  }
}

TEST(SplitPath, Components) {
  struct Case {
    std::string path;  // bytes given, terminating zeros included
    std::vector<std::string> comps;
    uint32_t first_index;
  } cases[] = {
      {std::string("/a/b\0", 5), {"/", "a", "b"}, 0},
      {std::string("a//b/\0", 6), {"a", "b"}, 0},
      {std::string("///x///\0\0\0", 10), {"/", "x"}, 0},
      {std::string("/\0", 2), {"/"}, 0},
      {std::string("///", 3), {"/"}, 0},
      {std::string("\0", 1), {}, 0},
      {std::string("a\0b\0", 4), {std::string("a\0b", 3)}, 0},  // inner zero bytes belong to the name
  };
  for (const Case &c : cases) {
    path_array_t *pa = nullptr;
    ASSERT_EQ(get_path_elem_smb4(c.path.data(), c.path.size(), &pa), pa);
    ASSERT_NE(pa, nullptr);
    ASSERT_EQ(pa->num_elems, c.comps.size());
    for (uint32_t i = 0; i < pa->num_elems; ++i) {
      const path_elems_t *pe = pa->elems[i];
      EXPECT_EQ(std::string(pe->name_elem, pe->len), c.comps[i]);
      EXPECT_EQ(pe->name_elem[pe->len], '\0');
      EXPECT_EQ(pe->index, i);
      EXPECT_EQ(pe->hashval, permbe_fname_hash(pe->name_elem, pe->len));
    }
    cleanup_path_array_smb4(&pa);
    EXPECT_EQ(pa, nullptr);
  }
  path_array_t *pa = nullptr;
  EXPECT_EQ(get_path_elem_smb4(nullptr, 3, &pa), nullptr);
  EXPECT_EQ(get_path_elem_smb4("/a", 0, &pa), nullptr);
  EXPECT_EQ(get_path_elem_smb4("/a", 2, nullptr), nullptr);
}

TEST(SplitPath, LongPathsOfAnyBytes) {
  Mapped m(kvfix::build_image(sample_tree()).bytes);
  std::string path;
  for (int i = 0; i < 200000; ++i) path += static_cast<char>(i % 7 == 0 ? '/' : (i * 131) & 0xFF);
  path_array_t *pa = nullptr;
  ASSERT_NE(get_path_elem_smb4(path.data(), path.size(), &pa), nullptr);
  uint32_t offset = 0;
  EXPECT_EQ(find_fselem_fromname(m.map(), pa, &offset), SHM_MEMBE_OK_NAMEREMAPPED);
  cleanup_path_array_smb4(&pa);
  std::string one(1 << 20, 'n');  // a single 1 MiB component
  EXPECT_EQ(lookup(m.map(), "/Docs/" + one).offset, kvfix::build_image(sample_tree()).offset_of.at("/Docs"));
}

}  // namespace
}  // namespace lookup_test
