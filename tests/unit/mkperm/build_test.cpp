// Images built from JSON pairs equal images laid out independently; lookups work on them.
#include "mkperm_fixture.hpp"

#include "kalvor_manage_perms.h"
#include "permgen.hpp"

namespace mkperm_test {
namespace {

// Checks the permission image builder: one small image is compared word by word with offsets
// written out by hand, a table of trees is compared with the images of a separate layout writer,
// and path lookups run on a finished image. Each test writes a size file and a data file, then the
// fixture's build() runs both passes and returns their codes, the image and the state of the guard
// zone. A successful build removes the JSON pair, so a test that builds again has to write a new
// pair first. Record offsets are relative to their section, whose start the header holds.
uint32_t u32(const std::vector<uint8_t> &b, size_t at) { return kvfix::get_u32(b, at); }

TEST_F(MkpermTest, RootAloneFollowsTheDocumentedLayout) {
  // Written out here from the format description, not through the fixture writer.
  write_pair(R"({"MAPNAME":"m","VERSION":"v","GENERATIONNUM":7,"TIMESTAMP":-5,
                 "TOTALFSELEMS":1,"TOTALACES":2,"TOTALNAMELEN":2})",
             R"([{"NUMCHILDREN":1},{"DIR":"/","ACL":[{"NUMUSERS":1},{"NUMGROUPS":1},
                 {"USERS":{"1000":7}},{"GROUPS":{"50":1}}],"CHILDREN":[{"NUMCHILDREN":0}]}])");
  Built b = build();
  ASSERT_EQ(b.shmsize_rc, 0);
  ASSERT_EQ(b.build_rc, 0);
  // The header takes 176 bytes, then come 60 per element, 12 per access entry and the announced
  // name bytes: 176 + 60 + 24 + 2 = 262. The 60 cover the fixed parts: 24 for the element, 12 for
  // its name record, 8 for its access list and 16 of child-list space.
  ASSERT_EQ(b.memsize, 176u + 60 + 12 * 2 + 2);
  const auto &m = b.image;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m[0])), "m");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m[32])), "v");
  EXPECT_EQ(u32(m, 100), 7u);
  // The timestamp is 64 bits wide with the low word first, so -5 reads as 0xFFFFFFFB followed by
  // 0xFFFFFFFF. A negative value shows that the sign reaches the upper word.
  EXPECT_EQ(u32(m, 104), 0xFFFFFFFBu);
  EXPECT_EQ(u32(m, 108), 0xFFFFFFFFu);
  // total_fselems, total_aces, total_lists, then offset/size/next-free per section.
  const uint32_t want_header[] = {1, 2, 0, 176, 24, 24, 200, 14, 14, 214, 32, 32, 246, 16, 16, 0x1EA78EAF};
  // Each section starts where the one before it ends: 176 + 24 = 200, 200 + 14 = 214, 214 + 32 =
  // 246, and 246 + 16 = 262 is the image size. Size and next-free agree because the totals were
  // announced exactly. The last word, at 112 + 4 * 15 = 172, is the header signature.
  for (size_t i = 0; i < std::size(want_header); ++i) EXPECT_EQ(u32(m, 112 + 4 * i), want_header[i]) << "field " << i;
  // The element: root, no child list, name at 0, access list at 0.
  const uint32_t want_elem[] = {0x67896789, 0xFFFFFFFE, 0, 0, 0, 3};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u32(m, 176 + 4 * i), want_elem[i]) << "element field " << i;
  // The name record of "/": 14 bytes.
  EXPECT_EQ(m[200], 1);
  // The name length is two bytes, low byte first, and leaves out the terminating zero, whereas
  // TOTALNAMELEN counts it: 1 stored here against 2 announced.
  EXPECT_EQ(m[201], 0);
  EXPECT_EQ(u32(m, 204), 0xABCDABCDu);
  EXPECT_EQ(u32(m, 208), permbe_fname_hash("/", 1));
  EXPECT_EQ(m[212], '/');
  EXPECT_EQ(m[213], 0);
  // The access list: the group (last in the file) first.
  const uint32_t want_acl[] = {0xCDEFCDEF, 2, 2, 50, 1, 1, 1000, 7};
  // After the signature and the entry count come three words per entry: {2, 50, 1} is group 50
  // with mask 1, {1, 1000, 7} is user 1000 with mask 7. That makes 8 + 2 * 12 = 32 bytes.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u32(m, 214 + 4 * i), want_acl[i]) << "acl word " << i;
  // The child-list section holds only the top-level list: one announced child, none filled.
  const uint32_t want_list[] = {0x789A789A, 1, 0, 0};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(u32(m, 246 + 4 * i), want_list[i]) << "list word " << i;
  EXPECT_TRUE(b.guard_intact);
}

struct TreeCase {
  const char *name;
  kvfix::Node root;
  kvfix::HeaderInfo info;
};

std::vector<TreeCase> tree_cases() {
  kvfix::HeaderInfo full_version;
  full_version.mapname = std::string(31, 'M');
  full_version.version = std::string(36, 'V');  // stored without a terminating zero
  std::vector<kvfix::Ace> long_list;  // more entries than the builder's first buffer holds
  for (uint32_t i = 0; i < 150; ++i) long_list.push_back(i % 3 ? user(2000 + i, 3) : group(500 + i, 1));
  kvfix::HeaderInfo spare;
  spare.extra_name_bytes = 40;  // TOTALNAMELEN may exceed what the names need
  return {
      {"root alone without entries", dir("/", {}, {}), {}},
      {"one level of files and folders",
       dir("/", {group(100, 1)}, {leaf("a.txt", {user(1000, 7)}), dir("Docs", {user(1001, 3)}, {leaf("x")})}), {}},
      {"deep tree, users and groups in file order",
       dir("/", {},
           {dir("Shared", {user(10, 7), user(11, 1), group(20, 3), group(21, 8)},
                {dir("Finance", {group(22, 1)}, {leaf("q3.xlsx", {user(12, 3)}), leaf("Empty")}),
                 dir("HR", {}, {leaf("a"), leaf("b"), leaf("c")})}),
            dir("Private", {user(0, 7)}, {})}),
       {}},
      {"duplicate uids make two entries", dir("/", {user(5, 1), user(5, 3), group(5, 7)}, {leaf("f")}), {}},
      {"long and non-ASCII names",
       dir("/", {}, {leaf(std::string(300, 'n')), leaf("\xc3\x84pfel \xe2\x82\xac.txt", {user(1, 1)})}), {}},
      {"full-length map name and version", dir("/", {user(1, 1)}, {leaf("f")}), full_version},
      {"spare name bytes", dir("/", {}, {leaf("f")}), spare},
      {"an access list of 150 entries", dir("/", {user(1, 1)}, {leaf("f", long_list), leaf("g", {group(9, 7)})}), {}},
  };
}

TEST_F(MkpermTest, ImagesEqualIndependentLayouts) {
  for (const TreeCase &c : tree_cases()) {
    SCOPED_TRACE(c.name);
    kvfix::Image want = kvfix::build_image(c.root, c.info);
    // The builder sees only the JSON text made from the tree, while the expected image is laid out
    // from the tree itself; the two meet only in the final bytes.
    Built b = build_tree(c.root, c.info);
    ASSERT_EQ(b.shmsize_rc, 0);
    ASSERT_EQ(b.build_rc, 0);
    EXPECT_EQ(b.image, want.bytes);
    EXPECT_TRUE(b.guard_intact);
    // Persisted byte for byte; the JSON pair is gone.
    std::string persisted = kvtest::read_file(KALVOR_PERMBE_MAP_PATH);
    EXPECT_EQ(std::vector<uint8_t>(persisted.begin(), persisted.end()), want.bytes);
    EXPECT_FALSE(kvtest::exists(size_path()));
    EXPECT_FALSE(kvtest::exists(data_path()));
  }
  // SetUp removed the log, so this line comes from one of the builds above. It is searched once
  // after the loop and does not prove a line per case.
  EXPECT_NE(perm_log().find(",1,Successfully processed permission map,0\n"), std::string::npos) << perm_log();
}

TEST_F(MkpermTest, CommentsAndKeyOrderInsideObjects) {
  // Two elements, two entries and the names "/" and "a" with their terminators give the totals 2,
  // 2 and 4 written below. The map name, version, timestamp and generation have to equal the
  // HeaderInfo defaults, because the expected image is built without an info.
  kvfix::Node root = dir("/", {user(1, 7)}, {leaf("a", {group(2, 1)})});
  // Keys of the size file in another order, comments in both files.
  kvtest::write_file(size_path(), "/* totals */ {\"TOTALNAMELEN\":4, // names\n \"TOTALACES\":2,\"TOTALFSELEMS\":2,"
                                  "\"MAPNAME\":\"testmap\",\"VERSION\":\"v1\",\"TIMESTAMP\":1700000000,"
                                  "\"GENERATIONNUM\":1}");
  kvtest::write_file(data_path(), "// the tree\n" + kvfix::data_json(root));
  Built b = build();
  ASSERT_EQ(b.build_rc, 0);
  EXPECT_EQ(b.image, kvfix::build_image(root).bytes);
}

// The node's keys in another order lay records out in the order they are met, and lookups
// find the same answers.
TEST_F(MkpermTest, LookupsOnBuiltImages) {
  // The totals may exceed the need: the five names take 2 + 5 + 11 + 4 + 6 = 28 of 40 bytes and
  // four of the five entries are used. Children stand before DIR and ACL in some nodes, so a
  // node's children are met before its own name.
  write_pair(R"({"MAPNAME":"m","VERSION":"v","GENERATIONNUM":1,"TIMESTAMP":1,
                 "TOTALFSELEMS":5,"TOTALACES":5,"TOTALNAMELEN":40})",
             R"([{"NUMCHILDREN":1},
                 {"CHILDREN":[{"NUMCHILDREN":2},
                    {"ACL":[{"NUMUSERS":1},{"NUMGROUPS":1},{"USERS":{"1000":7}},{"GROUPS":{"200":3}}],
                     "CHILDREN":[{"NUMCHILDREN":2},
                        {"DIR":"report.txt","CHILDREN":[{"NUMCHILDREN":0}],
                         "ACL":[{"NUMUSERS":1},{"NUMGROUPS":0},{"USERS":{"1002":1}},{"GROUPS":{}}]},
                        {"DIR":"Sub","ACL":[{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}}],
                         "CHILDREN":[{"NUMCHILDREN":0}]}],
                     "DIR":"Docs"},
                    {"DIR":"Other","ACL":[{"NUMUSERS":0},{"NUMGROUPS":0},{"USERS":{}},{"GROUPS":{}}],
                     "CHILDREN":[{"NUMCHILDREN":0}]}],
                  "ACL":[{"NUMUSERS":0},{"NUMGROUPS":1},{"USERS":{}},{"GROUPS":{"100":1}}],
                  "DIR":"/"}])");
  Built b = build();
  ASSERT_EQ(b.build_rc, 0);
  kv_perm_map_register(b.image.data(), b.image.size());
  // An expected lookup. A path with no element of its own ends at the deepest one that matches, as
  // "/Docs/Sub/new.txt" ends at "Sub", and "/docs" finds "Docs" because case is ignored.
  struct Q {
    const char *path;
    int rc;
    const char *elem;  // name of the element reached
    std::vector<std::pair<uint32_t, uint32_t>> acl;  // (id, mask) in file order
    // 0 when the entries are the element's own, 1 when they come from an ancestor: "Sub" has an
    // empty list and receives those of "Docs", "Other" those of the root.
    uint32_t ace_type;
  } qs[] = {
      {"/docs", 0, "Docs", {{1000, 7}, {200, 3}}, 0},
      {"/Docs/report.txt", 14, "report.txt", {{1002, 1}}, 0},
      {"/Docs/Sub/new.txt", 14, "Sub", {{1000, 7}, {200, 3}}, 1},
      {"/Other", 14, "Other", {{100, 1}}, 1},
      {"/", 14, "/", {{100, 1}}, 0},
  };
  const auto *h = reinterpret_cast<const kalvor_be_header_t *>(b.image.data());
  for (const Q &q : qs) {
    SCOPED_TRACE(q.path);
    path_array_t *pa = nullptr;
    ASSERT_NE(get_path_elem_smb4(q.path, std::strlen(q.path) + 1, &pa), nullptr);
    uint32_t off = 0;
    // Both return codes in the table, 0 and 14, leave a usable offset, so the checks below run for
    // either.
    EXPECT_EQ(find_fselem_fromname(b.image.data(), pa, &off), q.rc);
    cleanup_path_array_smb4(&pa);
    const auto *e = reinterpret_cast<const fs_elem_t *>(b.image.data() + h->fselem_offset + off);
    const auto *n = reinterpret_cast<const name_elem_t *>(b.image.data() + h->nameelem_offset + e->name_elem_offset);
    EXPECT_EQ(std::string(n->name, n->name_len), q.elem);
    kalvor_acl_t *acl = nullptr;
    ASSERT_EQ(get_nonempty_kalvoracl_fromfselemoffset(b.image.data(), off, &acl), 0);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    // The image stores the last entry of the file first, as the layout test shows, but the list
    // handed out here is expected in file order.
    for (kalvor_ace_t *a = kalvor_acl_first(acl); a; a = kalvor_ace_next(a)) {
      got.emplace_back(a->trustee, a->perm_mask);
      EXPECT_EQ(a->ace_type, q.ace_type);
    }
    EXPECT_EQ(got, q.acl);
    free_kalvor_acl(acl);
    // The list head is released separately, after free_kalvor_acl has dealt with its contents.
    std::free(acl);
  }
  kv_perm_map_unregister(b.image.data());
}

TEST_F(MkpermTest, PermgenPairsBuild) {
  // A description in permgen's form builds the image the writer lays out for the same tree.
  kvgen::Node root;
  std::string err;
  // Two spaces of indent mean one level deeper, and quotes allow a space in a name.
  ASSERT_TRUE(kvgen::parse_tree("/ u1000=7 g100=1\n  Docs u1001=3\n    \"a file.txt\" g200=1\n  Empty\n", &root, &err))
      << err;
  ASSERT_TRUE(kvgen::write_tree_pair(root, size_path(), data_path()));
  Built b = build();
  ASSERT_EQ(b.build_rc, 0);
  kvfix::HeaderInfo info;
  // Only these two fields differ from the defaults, so the generated size file has to carry the
  // default generation and timestamp too.
  info.mapname = "permgen";
  info.version = "1";
  EXPECT_EQ(b.image, kvfix::build_image(dir("/", {user(1000, 7), group(100, 1)},
                                            {dir("Docs", {user(1001, 3)}, {leaf("a file.txt", {group(200, 1)})}),
                                             leaf("Empty")}),
                                        info)
                         .bytes);
  // A random pair builds with every announced element, entry and name byte written.
  kvgen::RandomSpec spec;
  spec.elements = 5000;
  kvgen::Totals t;
  ASSERT_TRUE(kvgen::write_random_pair(spec, size_path(), data_path(), {}, &t));
  Built r = build();
  ASSERT_EQ(r.build_rc, 0);
  EXPECT_EQ(r.memsize, t.image_size());
  const auto *h = reinterpret_cast<const kalvor_be_header_t *>(r.image.data());
  // 24 bytes for each of the 5000 elements, 120000 in all. The three checks together show that the
  // generator's totals are exact and that no section but the child lists may keep a gap.
  EXPECT_EQ(h->next_free_fselem, 24u * 5000);
  EXPECT_EQ(h->next_free_acl, h->acl_size);
  EXPECT_EQ(h->next_free_nameelem, h->nameelem_size);
}

}  // namespace
}  // namespace mkperm_test
