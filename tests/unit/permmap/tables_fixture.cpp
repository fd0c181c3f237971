/*
 * Loads images into the shared tables and generates the sample maps. load asks for the current
 * index, fills the table that is not current, and swaps only after the copy is complete, so the
 * index does not move to a half-filled table. The sample maps are numbered, and the number is part
 * of their content, which lets a test tell which one it is reading. TearDown removes both tables
 * and the semaphore set, since they would outlive the test.
 */
#include "tables_fixture.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "test_env.hpp"

namespace tables_test {

int load(const std::vector<uint8_t> &image) {
  int current = get_current_perm_table_index_for_fill();
  if (current < 0) return -1;
  int shmid = -1;
  void *addr = create_perm_map_shm(get_next_perm_table_key(current), image.size(), &shmid);
  if (!addr) return -1;
  std::memcpy(addr, image.data(), image.size());
  shmdt(addr);
  int rc = swap_maps(current);
  // A segment left behind would keep its key and make the next create for that table fail.
  if (rc != 0) shmctl(shmid, IPC_RMID, nullptr);
  map_initialized(1);
  return rc;
}

std::vector<Segment> segments() { return kvtest::shm_segments(); }

kvfix::Node tree_for(uint32_t g) {
  using namespace kvfix;
  std::vector<Node> dirs;
  // Between 3 and 39 directories: g = 1 gives 4, plus the gen directory added below.
  uint32_t n = 3 + g % 37;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<Node> files;
    for (uint32_t k = 0; k < 1 + (g + i) % 5; ++k)
      files.push_back(leaf("f" + std::to_string(k) + ".txt", {user(2000 + k, static_cast<uint16_t>(k % 2 ? 1 : 3))}));
    dirs.push_back(dir("d" + std::to_string(i), {user(1000 + i, 7), group(g, 1)}, std::move(files)));
  }
  dirs.push_back(dir("gen" + std::to_string(g), {user(g, 7)}, {leaf("marker")}));
  return dir("/", {group(100, 1)}, std::move(dirs));
}

std::vector<uint8_t> image_for(uint32_t g) {
  kvfix::HeaderInfo info;
  info.generation = g;
  info.mapname = "map" + std::to_string(g);
  return kvfix::build_image(tree_for(g), info).bytes;
}

void write_persisted_file() {
  mkdir("/etc/kalvor", 0755);  // inside the sandbox's overlay
  kvtest::write_file(KALVOR_PERMBE_MAP_PATH, "present", 0600);
}

void TablesTest::SetUp() {
  ASSERT_TRUE(kvtest::in_sandbox()) << "must run inside scripts/sandbox.sh";
  kv_log_set_ungated(1);
  cap_ = std::make_unique<kvtest::LogCapture>();
}

void TablesTest::TearDown() {
  cap_.reset();
  for (key_t key : perm_map_shm_keys) {
    // Without IPC_CREAT this only looks the key up.
    int id = shmget(key, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  destroy_perm_map();
  unlink(KALVOR_PERMBE_MAP_PATH);
  kv_log_set_ungated(0);
}

}  // namespace tables_test
