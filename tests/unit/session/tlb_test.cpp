// The verdict cache on its own: lookups, per-operation bits, order of use, replacement of the
// least recently used entry, lazy flush and removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kalvor_session.h"

namespace {

class Tlb : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.reset(static_cast<kv_vfs_table_cache_t *>(std::calloc(1, sizeof(kv_vfs_table_cache_t))));
    cache_->flush_tlb = KV_TLB_FLUSH_NORMAL;
    init_tlb(c());
  }
  void TearDown() override { destroy_tlb(c()); }
  kv_vfs_table_cache_t *c() { return cache_.get(); }

  e_vfs_enforce_perms_t check(const std::string &path, e_fsop_type_t op, int *slot = nullptr) {
    int s = -2;
    e_vfs_enforce_perms_t v = check_tlb(path.c_str(), op, &s, c());
    if (slot) *slot = s;
    return v;
  }
  // The path of the entry at position `pos` in order of use.
  std::string at(int pos) { return c()->tlb_paths[c()->tlb_index_table[pos]]; }

  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  std::unique_ptr<kv_vfs_table_cache_t, Free> cache_;
};

TEST_F(Tlb, VerdictsPerPathAndOperation) {
  int slot = 0;
  EXPECT_EQ(check("Shared/a", FSOP_STAT, &slot), KVPERMS_NOT_FOUND);
  EXPECT_EQ(slot, -1);
  add_tlb_entry("Shared/a", -1, FSOP_STAT, KVPERMS_NO_PERM, c());
  add_tlb_entry("Shared/b", -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  EXPECT_EQ(c()->vfs_tlb_end, 2);
  EXPECT_EQ(check("Shared/a", FSOP_STAT, &slot), KVPERMS_NO_PERM);
  EXPECT_EQ(slot, 0);  // a hit moves to the front
  EXPECT_EQ(check("Shared/b", FSOP_STAT), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check("shared/b", FSOP_STAT), KVPERMS_NOT_FOUND);  // keys are compared byte for byte

  // Another operation on a cached path: known path, unknown verdict, recorded in the same entry.
  EXPECT_EQ(check("Shared/a", FSOP_OPENDIR, &slot), KVPERMS_NOT_SET);
  EXPECT_EQ(at(slot), "Shared/a");
  update_tlb_entry(slot, FSOP_OPENDIR, KVPERMS_HAS_PERMS, c());
  EXPECT_EQ(c()->vfs_tlb_end, 2);
  EXPECT_EQ(check("Shared/a", FSOP_OPENDIR), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check("Shared/a", FSOP_STAT), KVPERMS_NO_PERM);

  // Bit n of the bitmaps is operation n; a later verdict replaces an earlier one.
  const kv_tlb_perms_t &e = c()->tlb_perms[c()->tlb_index_table[0]];
  EXPECT_EQ(e.set[0], (1u << FSOP_STAT) | (1u << FSOP_OPENDIR));
  EXPECT_EQ(e.value[0], 1u << FSOP_OPENDIR);
  EXPECT_EQ(e.set[1] | e.value[1], 0u);
  check("Shared/a", FSOP_STAT, &slot);
  add_tlb_entry("Shared/a", slot, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  EXPECT_EQ(check("Shared/a", FSOP_STAT), KVPERMS_HAS_PERMS);
  EXPECT_EQ(c()->vfs_tlb_end, 2);
  // Every operation has its own bit, the last valid one included.
  add_tlb_entry("x", -1, FSOP_FGETNTACL, KVPERMS_HAS_PERMS, c());
  EXPECT_EQ(check("x", FSOP_FGETNTACL), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check("x", FSOP_GETNTACL), KVPERMS_NOT_SET);
}

TEST_F(Tlb, OrderOfUseAndLeastRecentlyUsedReplacement) {
  for (int i = 0; i < KV_TLB_SIZE; ++i) add_tlb_entry(("p" + std::to_string(i)).c_str(), -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  EXPECT_EQ(c()->vfs_tlb_end, KV_TLB_SIZE);
  EXPECT_EQ(at(0), "p1023");
  EXPECT_EQ(at(KV_TLB_SIZE - 1), "p0");
  // p0 is used again; p1 is now the least recently used entry.
  EXPECT_EQ(check("p0", FSOP_STAT), KVPERMS_HAS_PERMS);
  EXPECT_EQ(at(0), "p0");
  EXPECT_EQ(at(KV_TLB_SIZE - 1), "p1");

  add_tlb_entry("p1024", -1, FSOP_STAT, KVPERMS_NO_PERM, c());
  EXPECT_EQ(c()->vfs_tlb_end, KV_TLB_SIZE);
  EXPECT_EQ(check("p1", FSOP_STAT), KVPERMS_NOT_FOUND);
  EXPECT_EQ(check("p1024", FSOP_STAT), KVPERMS_NO_PERM);
  EXPECT_EQ(check("p0", FSOP_STAT), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check("p2", FSOP_STAT), KVPERMS_HAS_PERMS);
  // Every other path is still found, each under its own verdict.
  for (int i = 0; i <= KV_TLB_SIZE; ++i) {
    const std::string p = "p" + std::to_string(i);
    ASSERT_EQ(check(p, FSOP_STAT), i == 1 ? KVPERMS_NOT_FOUND : i == KV_TLB_SIZE ? KVPERMS_NO_PERM : KVPERMS_HAS_PERMS)
        << p;
  }
  // The reused entry starts clean: p1's bits are gone.
  EXPECT_EQ(check("p1024", FSOP_OPENDIR), KVPERMS_NOT_SET);
  // Positions still name every entry exactly once.
  std::vector<int> seen(KV_TLB_SIZE, 0);
  for (int pos = 0; pos < KV_TLB_SIZE; ++pos) seen[c()->tlb_index_table[pos]]++;
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST_F(Tlb, FlushIsCarriedOutByTheNextLookup) {
  add_tlb_entry("a", -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  add_tlb_entry("b", -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  c()->flush_tlb = KV_TLB_FLUSH_REQUESTED;
  EXPECT_EQ(c()->vfs_tlb_end, 2);  // nothing happens until then
  EXPECT_EQ(check("a", FSOP_STAT), KVPERMS_NOT_FOUND);
  EXPECT_EQ(c()->flush_tlb, KV_TLB_FLUSH_NORMAL);
  EXPECT_EQ(c()->vfs_tlb_end, 0);
  for (int i = 0; i < KV_TLB_SIZE; ++i) EXPECT_EQ(c()->tlb_paths[i], nullptr);
}

TEST_F(Tlb, RemovingAnEntry) {
  for (const char *p : {"a", "b", "c"}) add_tlb_entry(p, -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  del_tlb_entry("b", c());
  del_tlb_entry("missing", c());
  EXPECT_EQ(c()->vfs_tlb_end, 2);
  EXPECT_EQ(at(0), "c");
  EXPECT_EQ(at(1), "a");
  EXPECT_EQ(check("b", FSOP_STAT), KVPERMS_NOT_FOUND);
  add_tlb_entry("d", -1, FSOP_OPENDIR, KVPERMS_NO_PERM, c());  // takes the freed entry, clean
  EXPECT_EQ(check("d", FSOP_STAT), KVPERMS_NOT_SET);
  EXPECT_EQ(check("a", FSOP_STAT), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check("c", FSOP_STAT), KVPERMS_HAS_PERMS);
}

// A record the module zeroed and nobody emptied through init_tlb works all the same.
TEST(TlbWithoutInit, ZeroedRecord) {
  auto *cache = static_cast<kv_vfs_table_cache_t *>(std::calloc(1, sizeof(kv_vfs_table_cache_t)));
  cache->flush_tlb = KV_TLB_FLUSH_NORMAL;
  for (int i = 0; i < KV_TLB_SIZE; ++i) cache->tlb_index_table[i] = i;
  add_tlb_entry("a", -1, FSOP_STAT, KVPERMS_HAS_PERMS, cache);
  add_tlb_entry("b", -1, FSOP_STAT, KVPERMS_NO_PERM, cache);
  int slot = -1;
  EXPECT_EQ(check_tlb("a", FSOP_STAT, &slot, cache), KVPERMS_HAS_PERMS);
  EXPECT_EQ(check_tlb("b", FSOP_STAT, &slot, cache), KVPERMS_NO_PERM);
  EXPECT_EQ(check_tlb("c", FSOP_STAT, &slot, cache), KVPERMS_NOT_FOUND);
  destroy_tlb(cache);
  std::free(cache);
}

TEST_F(Tlb, MisuseIsAProgrammingError) {
  add_tlb_entry("a", -1, FSOP_STAT, KVPERMS_HAS_PERMS, c());
  EXPECT_DEATH(add_tlb_entry("b", -1, static_cast<e_fsop_type_t>(0), KVPERMS_HAS_PERMS, c()), "");
  EXPECT_DEATH(update_tlb_entry(1, FSOP_STAT, KVPERMS_HAS_PERMS, c()), "");
  EXPECT_DEATH(update_tlb_entry(0, static_cast<e_fsop_type_t>(0), KVPERMS_HAS_PERMS, c()), "");
}

}  // namespace
