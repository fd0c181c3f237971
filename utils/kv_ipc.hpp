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

// Modes of the appliance's objects. Only root may change any of them: a writable parameter block
// would let a user choose where the root daemon writes, a writable staging segment or semaphore
// would let a user corrupt or hold the event stream. Blocks that readers attach read-only stay
// readable for everyone.
constexpr int k_mode_root_only = 0600;
constexpr int k_mode_readable = 0644;

// Whether an existing object was made by root for us: root creates and owns it, with `mode`.
inline bool made_by_root(const struct ipc_perm &perm, int mode) {
  return perm.uid == 0 && perm.cuid == 0 && (perm.mode & 0777) == static_cast<unsigned>(mode);
}

union semun_arg {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

}  // namespace kv::ipc
