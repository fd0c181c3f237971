// The two tables, the semaphore set and the swap, one step at a time.
#include <cstring>
#include <sys/sem.h>
#include <sys/shm.h>

#include "tables_fixture.hpp"

namespace tables_test {
namespace {

// Takes the two tables through loads, reads and removal in a single process and checks the current
// index, the initialised flag and the remaining segments after the steps. The index starts at 0
// and a load fills the other table, so the first load goes to table 1 and the second to table 0.
// Tests that load a map first create the semaphore set, which holds the index and the flag, and
// write the map file, without which readers get no map. same_bytes reads image.size() bytes, so
// addr must have at least that many.
bool same_bytes(const void *addr, const std::vector<uint8_t> &image) {
  return std::memcmp(addr, image.data(), image.size()) == 0;
}

TEST_F(TablesTest, KeysAndIndexes) {
  EXPECT_EQ(perm_map_shm_keys[0], 0x70657269);
  EXPECT_EQ(perm_map_shm_keys[1], 0x7065726A);
  EXPECT_EQ(get_next_perm_table_key(0), 0x7065726A);
  EXPECT_EQ(get_next_perm_table_key(1), 0x70657269);
  EXPECT_EQ(get_current_perm_table_key(1), 0x7065726A);
  // Only 0 and 1 are valid indexes; others give the key -1.
  EXPECT_EQ(get_current_perm_table_key(2), static_cast<key_t>(-1));
  // -2 stands for a table that has no segment, as here before any load.
  EXPECT_EQ(get_current_perm_table_shmid(0), -2);
}

TEST_F(TablesTest, LoadsFlipTheIndexAndRemoveTheOldTable) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  EXPECT_EQ(get_current_perm_table_index(), 0);
  // An argument of 0 only reads the flag and does not clear it: the same call still returns 1
  // after the load below.
  EXPECT_EQ(map_initialized(0), 0);

  std::vector<uint8_t> first = image_for(1), second = image_for(2);
  ASSERT_EQ(load(first), 0);
  EXPECT_EQ(get_current_perm_table_index(), 1);
  EXPECT_EQ(map_initialized(0), 1);
  EXPECT_EQ(get_current_perm_table_shmid(0), -2);
  int id1 = get_current_perm_table_shmid(1);
  ASSERT_GE(id1, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id1, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0u);  // only root attaches a map
  EXPECT_EQ(ds.shm_segsz, first.size());

  void *a = get_perm_map_addr();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(same_bytes(a, first));
  put_perm_map_addr(a);

  ASSERT_EQ(load(second), 0);
  EXPECT_EQ(get_current_perm_table_index(), 0);
  EXPECT_EQ(map_initialized(0), 1);
  EXPECT_EQ(get_current_perm_table_shmid(1), -2);  // nobody had it attached: gone at once
  EXPECT_EQ(segments().size(), 1u);
  a = get_perm_map_addr();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(same_bytes(a, second));
  put_perm_map_addr(a);
  // Null must be accepted, so a reader may pass on the result of a failed get.
  put_perm_map_addr(nullptr);
}

TEST_F(TablesTest, SupersededTableLivesUntilItsLastReaderDetaches) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  std::vector<uint8_t> first = image_for(1), second = image_for(2);
  ASSERT_EQ(load(first), 0);
  void *old_map = get_perm_map_addr();
  ASSERT_NE(old_map, nullptr);
  // The swap removes table 1 while it is still attached. Linux then drops its key but keeps the
  // memory until the last detach, which is why two segments exist below until old_map is put back.
  ASSERT_EQ(load(second), 0);
  EXPECT_TRUE(same_bytes(old_map, first));  // intact for the reader that holds it
  EXPECT_EQ(get_current_perm_table_shmid(1), -2);  // but no longer reachable by its key
  EXPECT_EQ(segments().size(), 2u);
  void *new_map = get_perm_map_addr();
  ASSERT_NE(new_map, nullptr);
  EXPECT_TRUE(same_bytes(new_map, second));
  put_perm_map_addr(old_map);
  EXPECT_EQ(segments().size(), 1u);
  put_perm_map_addr(new_map);
  EXPECT_EQ(segments().size(), 1u);  // the current table stays without readers
}

TEST_F(TablesTest, ReadersBeforeAnyLoadGetNoMapAfterThreeLookups) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  EXPECT_EQ(get_perm_map_addr(), nullptr);
  int retries = 0, final_failures = 0;
  for (const auto &l : log()->lines()) {
    // Adds 1 for each matching line. Index 0 is current but its table was never created, so all
    // three lookups fail with code 2; the first two announce a retry and the third gives up.
    retries += l.text.find("PERM_MAP kalvor_messenger:shared memory get failed - retrying, code=2 (No such file or "
                           "directory) key 0x70657269 index 0") != std::string::npos;
    final_failures += l.text.find("PERM_MAP kalvor_messenger:shared memory get retry failed, code=2") != std::string::npos;
  }
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(final_failures, 1);
}

TEST_F(TablesTest, NoPersistedFileMeansNoMap) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  ASSERT_EQ(load(image_for(1)), 0);
  // Only the file goes away; the table stays in memory. Once the file is back, the same map can be
  // attached without another load.
  unlink(KALVOR_PERMBE_MAP_PATH);
  EXPECT_EQ(get_perm_map_addr(), nullptr);
  EXPECT_TRUE(log()->contains("PERM_MAP get_perm_map_addr: No permission map file"));
  write_persisted_file();
  void *a = get_perm_map_addr();
  EXPECT_NE(a, nullptr);
  put_perm_map_addr(a);
}

TEST_F(TablesTest, ReadersAfterTheSetIsRemoved) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  ASSERT_EQ(load(image_for(1)), 0);  // table 1 is current
  // Takes away the set with its index and flag, but not the segment of table 1, which matters for
  // the load further down.
  destroy_perm_map();
  EXPECT_EQ(get_perm_map_addr(), nullptr);
  EXPECT_TRUE(log()->contains("PERM_MAP kalvor_messenger:PRIOR to map_initialize cannot get the permission map semaphore"));
  EXPECT_TRUE(log()->contains("PERM_MAP get_perm_map_addr: get_current_perm_table_index failed"));

  // A reader's init re-creates the set with index 0 and flag 0; table 0 does not exist.
  ASSERT_EQ(init_perm_map_semaphore(), 0);
  EXPECT_TRUE(log()->contains(")  kalvor_messenger: PERM_MAP cannot get the permission map semaphore"));
  EXPECT_TRUE(log()->contains("PERM_MAP kalvor_messenger: recreate success key=0x"));
  EXPECT_EQ(get_current_perm_table_index(), 0);
  EXPECT_EQ(map_initialized(0), 0);
  EXPECT_EQ(get_perm_map_addr(), nullptr);
  // The table left from before blocks the next load until it is cleaned up.
  EXPECT_NE(load(image_for(2)), 0);
  EXPECT_TRUE(log()->contains("shared memory segment already exists for key 0x7065726a"));
  // An existing set is reused by a second init without re-creating it.
  log()->clear();
  ASSERT_EQ(init_perm_map_semaphore(), 0);
  EXPECT_FALSE(log()->contains("recreate"));
}

TEST_F(TablesTest, CreateRefusals) {
  int id = -1;
  EXPECT_EQ(create_perm_map_shm(PERM_MAP_SHM_KEY0, 4096, nullptr), nullptr);
  EXPECT_TRUE(log()->contains("PERM_MAP kalvor_messenger:input address to create_perm_map_shm() for shmid is NULL"));
  void *a = create_perm_map_shm(PERM_MAP_SHM_KEY0, 4096, &id);
  ASSERT_NE(a, nullptr);
  // This only detaches. The segment and its key stay, so the second create for the same key has to
  // be refused.
  shmdt(a);
  EXPECT_EQ(create_perm_map_shm(PERM_MAP_SHM_KEY0, 4096, &id), nullptr);
  EXPECT_TRUE(log()->contains("PERM_MAP kalvor_messenger:shared memory segment already exists for key 0x70657269"));
  // The other key is free, so the refusal comes from the size of 0 and not from an existing
  // segment.
  EXPECT_EQ(create_perm_map_shm(PERM_MAP_SHM_KEY1, 0, &id), nullptr);
  EXPECT_TRUE(log()->contains("PERM_MAP kalvor_messenger:shared memory creation failed for key 0x7065726a size 0"));
  // Without a set, the loader's index read and the flag fail.
  EXPECT_EQ(get_current_perm_table_index_for_fill(), -1);
  EXPECT_EQ(map_initialized(0), -1);
}

TEST_F(TablesTest, LookupsAreBoundedByTheSegmentSize) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  write_persisted_file();
  // Image 3 has the directories d0 to d5, so "/d0" exists and the lookup below can fail only
  // because of the altered header.
  std::vector<uint8_t> image = image_for(3);
  // The header announces a child-list section 4 KiB longer than the segment holds.
  kvfix::put_u32(image, kvfix::layout::h_list_size, kvfix::get_u32(image, kvfix::layout::h_list_size) + 4096);
  // The load copies bytes without looking at the header, so it succeeds; the mismatch comes to
  // light in the lookup.
  ASSERT_EQ(load(image), 0);
  void *a = get_perm_map_addr();
  ASSERT_NE(a, nullptr);
  path_array_t *pa = nullptr;
  // The length includes the terminator: 3 characters and 1.
  ASSERT_NE(get_path_elem_smb4("/d0", 4, &pa), nullptr);
  uint32_t off = 0;
  EXPECT_EQ(find_fselem_fromname(a, pa, &off), SHM_MEMBE_ERR_BADARGS);
  cleanup_path_array_smb4(&pa);
  put_perm_map_addr(a);
}

}  // namespace
}  // namespace tables_test
