// The image layout as the C structures see it, and the name hash.
#include <gtest/gtest.h>

#include <type_traits>

#include <cstring>
#include <nlohmann/json.hpp>

#include "kalvor_perm_map.h"
#include "perm_image_writer.hpp"

// Builds small images and reads them back through the C structures, so that the writer's bytes and
// the structure layout are checked against each other, and then compares the writer's JSON for a
// tree with the image of that tree. An image is a header followed by sections for elements, names,
// ACLs and child lists; the header says where each section starts, and offsets stored in an
// element count from the start of the section they refer to. PV is needed because EXPECT_EQ takes
// its arguments by reference, and a reference cannot bind to a packed field.
#define PV(x) static_cast<std::remove_cvref_t<decltype(x)>>(x)  // a copy: the image is packed

namespace {

using kvfix::dir;
using kvfix::leaf;
using kvfix::user;

// The result points into the vector, so the image must outlive it and must not be resized
// meanwhile.
const kalvor_be_header_t *header(const std::vector<uint8_t> &b) {
  return reinterpret_cast<const kalvor_be_header_t *>(b.data());
}
template <typename T>
const T *at(const std::vector<uint8_t> &b, uint32_t section, uint32_t off) {
  // Nothing is checked against the size of the image; section and off must come from the image
  // itself.
  return reinterpret_cast<const T *>(b.data() + section + off);
}

TEST(NameHash, KnownValuesAndCaseProperties) {
  EXPECT_EQ(permbe_fname_hash("abc", 3), 0xBF6856E1u);
  EXPECT_EQ(permbe_fname_hash("ABC", 3), 0xBF6856E1u);
  EXPECT_EQ(permbe_fname_hash("aBc", 3), 0xBF6856E1u);
  // Non-ASCII bytes are left out: a name with "Ä" (C3 84) in it hashes as if it were absent.
  EXPECT_EQ(permbe_fname_hash("ab\xc3\x84" "c", 5), 0xBF6856E1u);
  // The literal is split because "abc" are hex digits and would otherwise extend the \xff escape.
  // The length counts bytes: 1 + 3 + 1 = 5.
  EXPECT_EQ(permbe_fname_hash("\xff" "abc\x80", 5), 0xBF6856E1u);
  EXPECT_NE(permbe_fname_hash("abd", 3), 0xBF6856E1u);
  EXPECT_EQ(permbe_fname_hash("", 0), 0u);
  // Only ASCII letters fold: '[' and '{' stay apart.
  EXPECT_NE(permbe_fname_hash("[", 1), permbe_fname_hash("{", 1));
}

TEST(ImageFormat, RootAlone) {
  kvfix::Image img = kvfix::build_image(dir("/", {user(1, 7), user(2, 1)}, {}));
  const auto &b = img.bytes;
  const kalvor_be_header_t *h = header(b);
  // Two ACEs of 12 bytes, and 2 bytes for the name "/" with its terminator: 176 + 60 + 24 + 2 =
  // 262.
  ASSERT_EQ(b.size(), 176u + 60 + 12 * 2 + 2);
  EXPECT_EQ(PV(h->signature), KALVOR_BE_HEADER_SIGNATURE);
  EXPECT_STREQ(h->mapname, "testmap");
  EXPECT_EQ(PV(h->timestamp), 1700000000);
  EXPECT_EQ(PV(h->total_fselems), 1u);
  EXPECT_EQ(PV(h->total_aces), 2u);
  EXPECT_EQ(PV(h->total_lists), 0u);
  EXPECT_EQ(PV(h->fselem_offset), 176u);
  // The sections lie end to end in the order elements, names, ACLs, lists, so each start is the
  // previous start plus the previous size.
  EXPECT_EQ(PV(h->nameelem_offset), 176u + h->fselem_size);
  EXPECT_EQ(PV(h->acl_offset), h->nameelem_offset + h->nameelem_size);
  EXPECT_EQ(PV(h->list_offset), h->acl_offset + h->acl_size);
  const fs_elem_t *root = at<fs_elem_t>(b, h->fselem_offset, 0);
  EXPECT_EQ(PV(root->signature), FSELEMSIG);
  // Offset 0 is the root element itself and is what its children store as their parent, so "no
  // parent" needs a value of its own.
  EXPECT_EQ(PV(root->parent_offset), FSELEM_ROOT_OFFSET2);
  EXPECT_EQ(PV(root->flags), FSELEM_FLAG_ROOT | FSELEM_FLAG_NO_CHILDLIST);
  const name_elem_t *n = at<name_elem_t>(b, h->nameelem_offset, root->name_elem_offset);
  EXPECT_EQ(PV(n->signature), NAMESIG);
  EXPECT_EQ(PV(n->name_len), 1u);
  EXPECT_EQ(PV(h->next_free_nameelem), 14u);
  EXPECT_STREQ(n->name, "/");
  EXPECT_EQ(PV(n->hashval), permbe_fname_hash("/", 1));
  const beacl_t *a = at<beacl_t>(b, h->acl_offset, root->acl_offset);
  EXPECT_EQ(PV(a->signature), ACLSIG);
  // Fatal on a mismatch, because the lines below index the array.
  ASSERT_EQ(PV(a->num_aces), 2u);
  EXPECT_EQ(PV(a->aces[0].id), 2u);  // reverse of the data file
  EXPECT_EQ(PV(a->aces[0].idtype), IDTYPE_UID);
  EXPECT_EQ(PV(a->aces[1].perm_mask), 7u);
  // The child-list section holds the top-level list alone: one announced child, none filled.
  EXPECT_EQ(PV(h->list_size), 16u);
  EXPECT_EQ(PV(h->next_free_list), 16u);
  const child_list_t *cl = at<child_list_t>(b, h->list_offset, 0);
  EXPECT_EQ(PV(cl->signature), LISTSIG);
  EXPECT_EQ(PV(cl->num_children), 1u);
  EXPECT_EQ(PV(cl->next_index), 0u);
  EXPECT_EQ(PV(cl->children_offsets[0]), 0u);
}

TEST(ImageFormat, LongNamesAndChildLists) {
  std::string long_name(300, 'n');
  // A name of 300 bytes has a length that does not fit in one byte.
  kvfix::Image img = kvfix::build_image(dir("/", {}, {leaf(long_name), dir("D", {}, {leaf("x"), leaf("y")})}));
  const auto &b = img.bytes;
  const kalvor_be_header_t *h = header(b);
  const fs_elem_t *e = at<fs_elem_t>(b, h->fselem_offset, img.offset_of.at("/" + long_name));
  const name_elem_t *n = at<name_elem_t>(b, h->nameelem_offset, e->name_elem_offset);
  EXPECT_EQ(PV(n->name_len), 300u);
  const fs_elem_t *next = at<fs_elem_t>(b, h->fselem_offset, img.offset_of.at("/D"));
  // The two names were written one after the other, so the difference is the size of the first: 12
  // fixed bytes, 300 of name and 1 terminator.
  EXPECT_EQ(next->name_elem_offset - e->name_elem_offset, 313u);  // 13 + name_len, no alignment
  EXPECT_EQ(PV(next->parent_offset), 0u);
  // The root's own list follows the top-level list and replaces it in clist_offset.
  const fs_elem_t *root = at<fs_elem_t>(b, h->fselem_offset, 0);
  EXPECT_EQ(PV(root->flags), FSELEM_FLAG_ROOT);
  // The top-level list has one slot and takes the first 16 bytes of the section, so the root's own
  // list starts at 16.
  EXPECT_EQ(PV(root->clist_offset), 16u);
  const child_list_t *cl = at<child_list_t>(b, h->list_offset, root->clist_offset);
  ASSERT_EQ(PV(cl->num_children), 2u);
  // next_index counts the slots already filled; it equals num_children once the list is complete.
  EXPECT_EQ(PV(cl->next_index), 2u);
  EXPECT_EQ(PV(cl->children_offsets[0]), img.offset_of.at("/" + long_name));
  EXPECT_EQ(PV(cl->children_offsets[1]), img.offset_of.at("/D"));
  // The flag has to be read before clist_offset: a leaf stores 0 there, which is also the offset
  // of the top-level list.
  EXPECT_EQ(PV(e->flags), FSELEM_FLAG_NO_CHILDLIST);
  EXPECT_EQ(PV(e->clist_offset), 0u);
}

}  // namespace

namespace {

// The JSON pair the writer renders describes the same tree as its image, in the builder's format.
TEST(WriterJson, DescribesTheSameTree) {
  kvfix::Node tree = dir("/", {kvfix::group(7, 1), user(5, 3)},
                         {dir("A \"q\"", {user(1, 7)}, {leaf("f\xc3\xa4.txt")}), leaf("Empty")});
  kvfix::Image img = kvfix::build_image(tree);
  auto size = nlohmann::json::parse(kvfix::size_json(tree));
  EXPECT_EQ(size["TOTALFSELEMS"], img.total_fselems);
  EXPECT_EQ(size["TOTALACES"], img.total_aces);
  EXPECT_EQ(size["TOTALNAMELEN"], img.total_namelen);
  EXPECT_EQ(size["MAPNAME"], "testmap");

  auto data = nlohmann::json::parse(kvfix::data_json(tree));
  // A list of children starts with an entry for their number, so the root is at index 1, and a
  // directory with two children has three entries in CHILDREN.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], nlohmann::json::parse(R"({"NUMCHILDREN":1})"));
  const auto &root = data[1];
  EXPECT_EQ(root["DIR"], "/");
  // Users come before groups although the tree names the group first, and the ids become string
  // keys: user(5, 3) turns into "5":3.
  EXPECT_EQ(root["ACL"], nlohmann::json::parse(
                             R"([{"NUMUSERS":1},{"NUMGROUPS":1},{"USERS":{"5":3}},{"GROUPS":{"7":1}}])"));
  ASSERT_EQ(root["CHILDREN"].size(), 3u);
  EXPECT_EQ(root["CHILDREN"][0]["NUMCHILDREN"], 2);
  EXPECT_EQ(root["CHILDREN"][1]["DIR"], "A \"q\"");
  // A file's name is stored under "DIR" as well.
  EXPECT_EQ(root["CHILDREN"][1]["CHILDREN"][1]["DIR"], "f\xc3\xa4.txt");
  // A leaf still has a CHILDREN list, holding only a count of zero.
  EXPECT_EQ(root["CHILDREN"][2]["CHILDREN"], nlohmann::json::parse(R"([{"NUMCHILDREN":0}])"));
}

}  // namespace
