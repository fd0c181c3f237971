// The in-memory access-list toolkit, the conversion from stored lists, and both printers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lookup_fixture.hpp"

namespace lookup_test {
namespace {

// A stored list in a buffer of its own: entries as given (stored order).
std::vector<uint8_t> stored(std::vector<beace_t> aces) {
  // The layout is the header followed directly by the entries, with no gap, which is how the code
  // under test walks a stored list.
  std::vector<uint8_t> b(sizeof(beacl_t) + aces.size() * sizeof(beace_t));
  beacl_t head{ACLSIG, static_cast<uint32_t>(aces.size())};
  std::memcpy(b.data(), &head, sizeof head);
  // An empty vector may return a null data(), and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!aces.empty()) std::memcpy(b.data() + sizeof head, aces.data(), aces.size() * sizeof(beace_t));
  return b;
}

// The result points into the vector, so it is valid only while that vector lives and is not
// resized.
const beacl_t *as_bacl(const std::vector<uint8_t> &b) { return reinterpret_cast<const beacl_t *>(b.data()); }

TEST(AclToolkit, BuildMaskAndFree) {
  kalvor_acl_t *acl = nullptr;
  ASSERT_EQ(create_empty_acl(&acl), SHM_MEMBE_OK);
  EXPECT_EQ(acl->version, 0u);
  EXPECT_EQ(acl->num_aces, 0u);
  ASSERT_EQ(add_ace_to_acl(acl, ACE_TYPE_USER, 10), SHM_MEMBE_OK);
  ASSERT_EQ(add_ace_to_acl(acl, ACE_TYPE_GROUP, 10), SHM_MEMBE_OK);
  ASSERT_EQ(add_ace_to_acl(acl, ACE_TYPE_USER, 10), SHM_MEMBE_OK);  // a duplicate uid
  // The mask goes to the entry added last with that type and id (the head).
  EXPECT_EQ(add_ace_mask(acl, ACE_TYPE_USER, 10, 7), SHM_MEMBE_OK);
  // Type and id together select the entry: user 10 and group 10 are separate, and group 99 matches
  // nothing, which is an error that leaves the count at 3.
  EXPECT_EQ(add_ace_mask(acl, ACE_TYPE_GROUP, 10, 1), SHM_MEMBE_OK);
  EXPECT_EQ(add_ace_mask(acl, ACE_TYPE_GROUP, 99, 1), SHM_MEMBE_ERR_LISTERR);
  EXPECT_EQ(acl->num_aces, 3u);
  // New entries go in at the head, so the list reads newest first. The older user 10 is last and
  // still has mask 0.
  EXPECT_EQ(entries(acl), (std::vector<AceView>{
                              {0, ACE_TYPE_USER, 10, 7}, {0, ACE_TYPE_GROUP, 10, 1}, {0, ACE_TYPE_USER, 10, 0}}));
  EXPECT_EQ(set_inheritance_flag(acl, 2), SHM_MEMBE_ERR_BADARGS);
  EXPECT_EQ(set_inheritance_flag(nullptr, 1), SHM_MEMBE_ERR_LISTERR);
  free_kalvor_acl(acl);
  // Freeing empties the list but leaves the list head itself allocated and readable, which is why
  // a separate std::free follows.
  EXPECT_EQ(acl->num_aces, 0u);
  EXPECT_EQ(kalvor_acl_first(acl), nullptr);
  std::free(acl);
  free_kalvor_acl(nullptr);
}

TEST(AclToolkit, ConversionFromStoredLists) {
  // Conversion inserts each stored entry at the head and so reverses the order: 300, 20, 10
  // becomes 10, 20, 300. The third argument of membuf_2_ACL ends up as the ace_type of the
  // entries, here 1 for inherited.
  auto b = stored({{IDTYPE_GID, 300, 8, 0}, {IDTYPE_UID, 20, 3, 0}, {IDTYPE_UID, 10, 7, 0}});
  kalvor_acl_t *acl = nullptr;
  ASSERT_EQ(membuf_2_ACL(as_bacl(b), 0, 1, &acl), SHM_MEMBE_OK);
  EXPECT_EQ(entries(acl), (std::vector<AceView>{
                              {1, ACE_TYPE_USER, 10, 7}, {1, ACE_TYPE_USER, 20, 3}, {1, ACE_TYPE_GROUP, 300, 8}}));
  release(acl);
  EXPECT_EQ(membuf_2_ACL(as_bacl(b), 1, 0, &acl), SHM_MEMBE_ERR_VERSION_MISMATCH);
  EXPECT_EQ(acl, nullptr);
  // The valid entry comes first, so the unknown type 3 is met after a list has been started, and
  // the caller must still get no list.
  auto bad = stored({{IDTYPE_UID, 1, 1, 0}, {3, 2, 1, 0}});
  EXPECT_EQ(membuf_2_ACL(as_bacl(bad), 0, 0, &acl), SHM_MEMBE_ERR_BAD_ACL);  // partial list freed
  EXPECT_EQ(acl, nullptr);
}

TEST(AclPrinters, Output) {
  auto b = stored({{IDTYPE_GID, 300, 8, 0}, {IDTYPE_UID, 10, 7, 0}});
  ::testing::internal::CaptureStdout();
  print_bacl(as_bacl(b));
  print_bacl(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Acl numaces 2\nAce Type: 2 id 300 maks 8\nAce Type: 1 id 10 maks 7\nNull ACL");

  kalvor_acl_t *acl = nullptr;
  ASSERT_EQ(create_empty_acl(&acl), SHM_MEMBE_OK);
  // Each group's id equals its mask, so ids[] below also shows which mask is expected. Head
  // insertion turns 0, 16, 9, 3 and then user 5 into 5, 3, 9, 16, 0.
  for (uint32_t m : {0u, 16u, 9u, 3u}) {
    add_ace_to_acl(acl, ACE_TYPE_GROUP, m);
    add_ace_mask(acl, ACE_TYPE_GROUP, m, m);
  }
  add_ace_to_acl(acl, ACE_TYPE_USER, 5);
  add_ace_mask(acl, ACE_TYPE_USER, 5, 7);
  set_inheritance_flag(acl, 1);
  // The line above marks all five entries inherited; resetting the head to 0 makes the output
  // cover both Explicit and Inherited.
  kalvor_acl_first(acl)->ace_type = 0;
  ::testing::internal::CaptureStdout();
  print_acl(acl);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string want = "ACL Version 0 Num ACES 5\n";
  // A row holds up to two mask lines, in print order, and nullptr means no line. Mask 9 is 8 plus
  // 1 and prints both RDONLY and NAVIGATE.
  const char *rights[][2] = {{"RDWRDEL", nullptr}, {"RDWR", nullptr}, {"RDONLY", "NAVIGATE"},
                             {"VIEWER_ONLY", nullptr}, {nullptr, "NOPERM"}};
  uint32_t ids[] = {5, 3, 9, 16, 0};
  const kalvor_ace_t *a = kalvor_acl_first(acl);
  for (unsigned i = 0; i < 5; ++i, a = kalvor_ace_next(a)) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "ACE Number: %u\nACE version: 0\nACE Type: %s\nACE trustee_type: %s\nACE %s: %u\n",
                  i, i == 0 ? "Explicit" : "Inherited", i == 0 ? "USER" : "GROUP", i == 0 ? "uid" : "gid", ids[i]);
    want += buf;
    if (rights[i][0]) want += std::string("ACE perm mask: ") + rights[i][0] + "\n";
    if (rights[i][1]) want += std::string("ACE perm mask: ") + rights[i][1] + "\n";
    // Addresses differ between runs, so the expected text is built from the live list. It must be
    // complete before the list is released.
    std::snprintf(buf, sizeof buf, "ACE Container ACL %p:\nACE next %p:\n\n", static_cast<void *>(a->acl),
                  static_cast<void *>(kalvor_ace_next(a)));
    want += buf;
  }
  EXPECT_EQ(out, want);
  release(acl);
}

}  // namespace
}  // namespace lookup_test
