// ipcclean against the running sweeper daemon: the listing of its objects and of the map tables
// and semaphore set, and -remove, also of a table another process still has attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "kalvor_manage_perms.h"
#include "sweeper_harness.hpp"
#include "tool_runner.hpp"

namespace {

std::string line(const char *fmt, key_t key, int id) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned>(key), id);
  return buf;
}

key_t ftok_key(int proj) { return ftok("/dev/null", proj); }
int shm_id(key_t key) { return shmget(key, 0, 0); }
int sem_id(key_t key) { return semget(key, 0, 0); }

class IpcClean : public kvsweeper::SweeperTest {
 protected:
  void TearDown() override {
    for (key_t k : {key_t{PERM_MAP_SHM_KEY0}, key_t{PERM_MAP_SHM_KEY1}}) {
      int id = shm_id(k);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    int sem = sem_id(ftok_key(PERM_MAP_SEM_PROJ_ID));
    if (sem != -1) semctl(sem, 0, IPC_RMID);
    kvsweeper::SweeperTest::TearDown();
  }

  kvtools::Result ipcclean(std::vector<std::string> args) {
    return kvtools::run_split(kvtools::tool("ipcclean"), "ipcclean", args, dir_.path());
  }

  // The listing expected for whatever exists now, in the tool's order.
  static std::string expected_listing(bool remove) {
    struct Obj {
      bool shm;
      key_t key;
      const char *label;
    };
    const Obj objs[] = {{true, ftok_key(1234), "eventstore shm key = %08x id = %d\n"},
                        {true, ftok_key(3456), "config shm key = %08x id = %d\n"},
                        {true, PERM_MAP_SHM_KEY0, "messenger shm key = %08x id = %d\n"},
                        {true, PERM_MAP_SHM_KEY1, "messenger shm key = %08x id = %d\n"},
                        {false, ftok_key(2345), "eventstore semaphore key = %08x id = %d\n"},
                        {false, ftok_key(PERM_MAP_SEM_PROJ_ID), "messenger semaphore key = %08x id = %d\n"}};
    std::string out;
    for (const Obj &o : objs) {
      int id = o.shm ? shm_id(o.key) : sem_id(o.key);
      if (id == -1) continue;
      out += line(o.label, o.key, id);
      if (remove)
        out += line(o.shm ? "removed shm key %08x with ret value %d \n" : "removed semaphore key %08x with ret value %d \n",
                    o.key, 0);
    }
    return out;
  }

  kvtest::TempDir dir_;
};

TEST_F(IpcClean, ListsAndRemovesTheDaemonsObjects) {
  write_conf(base_conf());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(kvtest::wait_until([] { return shm_id(ftok_key(1234)) != -1 && sem_id(ftok_key(2345)) != -1; }));

  // The daemon's own objects; a listing changes nothing.
  std::string before = expected_listing(false);
  EXPECT_NE(before.find("eventstore shm key"), std::string::npos);
  EXPECT_NE(before.find("config shm key"), std::string::npos);
  EXPECT_NE(before.find("eventstore semaphore key"), std::string::npos);
  kvtools::Result r = ipcclean({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, before);
  EXPECT_EQ(r.err, "");
  r = ipcclean({"-list"});  // any other argument only lists
  EXPECT_EQ(r.out, before);

  // Two loads' worth of map objects: the semaphore set and both tables.
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  int ids[2] = {-1, -1};
  void *t0 = create_perm_map_shm(PERM_MAP_SHM_KEY0, 4096, &ids[0]);
  void *t1 = create_perm_map_shm(PERM_MAP_SHM_KEY1, 4096, &ids[1]);
  ASSERT_NE(t0, nullptr);
  ASSERT_NE(t1, nullptr);
  shmdt(t0);  // t1 stays attached, as in a Samba process reading the map

  std::string six = expected_listing(false);
  EXPECT_EQ(std::count(six.begin(), six.end(), '\n'), 6) << six;
  r = ipcclean({});
  EXPECT_EQ(r.out, six);

  std::string removal = expected_listing(true);
  r = ipcclean({"-remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, removal);
  EXPECT_EQ(r.err, "");
  // The attached table is only marked; it goes with the last detach.
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(ids[1], IPC_STAT, &ds), 0);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
  shmdt(t1);
  EXPECT_EQ(shmctl(ids[1], IPC_STAT, &ds), -1);

  // Nothing left: an empty listing, status 0.
  r = ipcclean({"-remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
