// System V helpers shared by every user of the appliance's segments and semaphores.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace kv::ipc {

// Key of the appliance's objects: ftok("/dev/null", project id). -1 on failure.
inline key_t key_for(int proj_id) { return ftok("/dev/null", proj_id); }

// shmat that reports failure as nullptr instead of (void*)-1.
inline void *attach(int shmid, bool readonly = false) {
  void *p = shmat(shmid, nullptr, readonly ? SHM_RDONLY : 0);
  return p == reinterpret_cast<void *>(-1) ? nullptr : p;
}

union semun_arg {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

}  // namespace kv::ipc
