// ipcclean [-remove]: lists the segments and semaphore sets that the sweeper and the VFS library
// share, and removes them with -remove. Clears what an earlier run left behind (a leftover map
// table makes the next load fail). A segment still attached elsewhere is only marked for
// removal and goes with its last detach.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kalvor_manage_perms.h"
#include "kalvor_params.h"
#include "kalvor_staging.h"
#include "kv_ipc.hpp"

namespace {

enum class Kind { Segment, Semaphore };

struct Object {
  Kind kind;
  int proj_id;  // 0: fixed key
  key_t fixed_key;
  const char *label;
  const char *key_error;
};

const Object k_objects[] = {
    {Kind::Segment, KV_STAGING_SHM_PROJ_ID, 0, "eventstore shm key = %08x id = %d\n", "cannot get eventstore shm key\n"},
    {Kind::Segment, KALVOR_PARAM_SHM_PROJ_ID, 0, "config shm key = %08x id = %d\n", "cannot get config shm key\n"},
    {Kind::Segment, 0, PERM_MAP_SHM_KEY0, "messenger shm key = %08x id = %d\n", nullptr},
    {Kind::Segment, 0, PERM_MAP_SHM_KEY1, "messenger shm key = %08x id = %d\n", nullptr},
    {Kind::Semaphore, KV_STAGING_SEM_PROJ_ID, 0, "eventstore semaphore key = %08x id = %d\n",
     "cannot get eventstore semaphore key\n"},
    {Kind::Semaphore, PERM_MAP_SEM_PROJ_ID, 0, "messenger semaphore key = %08x id = %d\n",
     "cannot get messenger semaphore key\n"},
};

}  // namespace

int main(int argc, char **argv) {
  bool remove = argc > 1 && std::strcmp(argv[1], "-remove") == 0;
  for (const Object &o : k_objects) {
    key_t key = o.fixed_key;
    if (o.proj_id != 0) {
      key = kv::ipc::key_for(o.proj_id);
      if (key == -1) {
        int e = errno;
        std::fputs(o.key_error, stderr);
        std::fprintf(stderr, "%s\n", std::strerror(e));
        return 1;
      }
    }
    // Looked up, never created.
    int id = o.kind == Kind::Segment ? shmget(key, 0, 0) : semget(key, 0, 0);
    if (id == -1) continue;
    std::printf(o.label, static_cast<unsigned>(key), id);
    if (!remove) continue;
    int ret = o.kind == Kind::Segment ? shmctl(id, IPC_RMID, nullptr) : semctl(id, 0, IPC_RMID);
    int e = errno;
    std::printf(o.kind == Kind::Segment ? "removed shm key %08x with ret value %d " : "removed semaphore key %08x with ret value %d ",
                static_cast<unsigned>(key), ret);
    if (ret != 0)
      std::printf("errno = %d(%s)\n", e, std::strerror(e));
    else
      std::printf("\n");
  }
  return 0;
}
