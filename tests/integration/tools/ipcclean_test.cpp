// ipcclean against the running sweeper daemon: the listing of its objects, of the messenger's
// semaphore set and of the map tables after a load through the messenger, and -remove, also of
// a table a reader still has attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "kalvor_manage_perms.h"
#include "sample_maps.hpp"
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

using kvsweeper::k_socket;
using kvsweeper::request_load;

class IpcClean : public kvsweeper::SweeperTest {
 protected:
  void SetUp() override {
    kvsweeper::SweeperTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    // The messenger and its loaders are the daemon's children; the sandbox reaps the rest.
    if (daemon_ > 0) {
      std::string kids = kvtest::read_file("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) + "/children");
      for (size_t at = 0; at < kids.size();) {
        size_t end = kids.find(' ', at);
        if (end == std::string::npos) end = kids.size();
        if (end > at) kill(std::stoi(kids.substr(at, end - at)), SIGKILL);
        at = end + 1;
      }
    }
    kvsweeper::SweeperTest::TearDown();
    for (key_t k : {key_t{PERM_MAP_SHM_KEY0}, key_t{PERM_MAP_SHM_KEY1}}) {
      int id = shm_id(k);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    int sem = sem_id(ftok_key(PERM_MAP_SEM_PROJ_ID));
    if (sem != -1) semctl(sem, 0, IPC_RMID);
    unlink(k_socket);
    unlink(KALVOR_PERMBE_MAP_PATH);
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
  // A table left by an earlier run: the next load builds in the other one and leaves it alone.
  int stale_id = -1;
  void *stale = create_perm_map_shm(PERM_MAP_SHM_KEY0, 4096, &stale_id);
  ASSERT_NE(stale, nullptr);
  shmdt(stale);

  auto conf = base_conf();
  conf["MESSENGER:socket path"] = k_socket;
  conf["MESSENGER:socket backlog"] = "16";
  write_conf(conf);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(kvtest::wait_until([] {
    return shm_id(ftok_key(1234)) != -1 && sem_id(ftok_key(2345)) != -1 &&
           sem_id(ftok_key(PERM_MAP_SEM_PROJ_ID)) != -1 && kvtest::exists(k_socket);
  }));

  // Before any load: the daemon's objects, the messenger's semaphore set and the stale table.
  std::string before = expected_listing(false);
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 5) << before;
  kvtools::Result r = ipcclean({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, before);
  EXPECT_EQ(r.err, "");
  r = ipcclean({"-list"});  // any other argument only lists
  EXPECT_EQ(r.out, before);

  // A map loaded through the messenger puts the sixth object, table 1, in place.
  kvtools::write_pair(dir_.path(), kvtools::sample_tree());
  ASSERT_TRUE(request_load(dir_ / "perm_size.json", dir_ / "perm_data.json"));
  // The messenger logs the loader's report once the new table is current.
  ASSERT_TRUE(log_has("received perm map load done message", 30000));
  ASSERT_NE(shm_id(PERM_MAP_SHM_KEY1), -1);
  std::string six = expected_listing(false);
  EXPECT_EQ(std::count(six.begin(), six.end(), '\n'), 6) << six;
  r = ipcclean({});
  EXPECT_EQ(r.out, six);

  // A reader holds the live table while everything is removed.
  void *live = get_perm_map_addr();
  ASSERT_NE(live, nullptr);
  int live_id = shm_id(PERM_MAP_SHM_KEY1);
  std::string removal = expected_listing(true);
  r = ipcclean({"-remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, removal);
  EXPECT_EQ(r.err, "");
  // The attached table is only marked; it goes with the last detach.
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(live_id, IPC_STAT, &ds), 0);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST);
  EXPECT_EQ(shm_id(PERM_MAP_SHM_KEY1), -1);
  put_perm_map_addr(live);
  EXPECT_EQ(shmctl(live_id, IPC_STAT, &ds), -1);

  // Nothing left: an empty listing, status 0.
  r = ipcclean({"-remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
