// The messenger's and loader's side of the two map tables: creating the semaphore set and a
// table, the swap that makes a new table current, and removing the set at shutdown.
#include <cerrno>
#include <cstring>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kv_ipc.hpp"
#include "perm_tables_internal.hpp"

using namespace kv::permtables;

extern "C" {

// Two shared memory tables take turns being current, and one semaphore value holds the index of
// the current one. A refill reads that index with get_current_perm_table_index_for_fill(), gets
// the other table's key from get_next_perm_table_key(), creates the segment with
// create_perm_map_shm() and, once it is filled, hands the same index to swap_maps(). The swap
// flips the index before it removes the old segment, so the index does not point at a table
// already marked for removal. create_perm_map_semaphore() must come first in a process that swaps,
// because it stores the semaphore id that swap_maps() operates on.
int create_perm_map_semaphore(void) {
  key_t key = sem_key();
  if (key == -1) return -1;
  int step = 0;
  int id = create_and_reset(key, &step);
  if (id == -1) {
    // errno is copied first because logging and strerror() may overwrite it.
    int err = errno;
    if (step == 1)
      KV_LOG_UTIL(0, "PERM_MAP %s:cannot create the permission map semaphore, code=%d (%s)\n", k_who, err,
                  strerror(err));
    else
      KV_LOG_UTIL(0, "PERM_MAP %s:cannot set the permission map semaphore, code=%d (%s)\n", k_who, err,
                  strerror(err));
    return -1;
  }
  perm_map_sem.sem = id;
  return 0;
}

int get_current_perm_table_index_for_fill(void) {
  int v = read_sem(PERM_MAP_SEM_INDEX);
  if (v == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:Failed semctl, code=%d (%s)\n", k_who, err, strerror(err));
  }
  return v;
}

key_t get_next_perm_table_key(int current) {
  return valid_index(current) ? perm_map_shm_keys[1 - current] : static_cast<key_t>(-1);
}

// IPC_EXCL makes a leftover segment under this key an error instead of reusing its contents.
// *shmid is written only on success.
void *create_perm_map_shm(key_t key, size_t size, int *shmid) {
  if (!shmid) {
    KV_LOG_UTIL(0, "PERM_MAP %s:input address to create_perm_map_shm() for shmid is NULL\n", k_who);
    return nullptr;
  }
  // Mode 000: only processes with the IPC-owner capability (root) can attach a map.
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0000);
  if (id == -1) {
    int err = errno;
    if (err == EEXIST)
      KV_LOG_UTIL(0,
                  "PERM_MAP %s:shared memory segment already exists for key 0x%x, must not have been cleaned up or is "
                  "already be getting created, code=%d (%s)\n",
                  k_who, static_cast<unsigned>(key), err, strerror(err));
    else
      KV_LOG_UTIL(0, "PERM_MAP %s:shared memory creation failed for key 0x%x size %u, code=%d (%s)\n", k_who,
                  static_cast<unsigned>(key), static_cast<unsigned>(size), err, strerror(err));
    return nullptr;
  }
  void *addr = kv::ipc::attach(id);
  if (!addr) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot attach shared memory, code=%d (%s)\n", k_who, err, strerror(err));
    // Without this removal the key would stay taken and the next attempt would fail with EEXIST.
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  *shmid = id;
  return addr;
}

// Size 0 and no IPC_CREAT make shmget() a pure lookup. Returns -2 when no segment has the key, and
// -1 for a bad index or another error.
int get_current_perm_table_shmid(int index) {
  if (!valid_index(index)) return -1;
  int id = shmget(perm_map_shm_keys[index], 0, 0);
  if (id == -1) return errno == ENOENT ? -2 : -1;
  return id;
}

int swap_maps(int current) {
  if (!valid_index(current)) return -1;
  int old_id = -1;
  if (map_initialized(0) != 0) {
    int id = get_current_perm_table_shmid(current);
    // Giving up here, before the flip, leaves the old table current.
    if (id == -1) {
      KV_LOG_UTIL(0, "PERM_MAP %s:get_current_perm_table_shmid failed\n", k_who);
      return -1;
    }
    if (id == -2)
      KV_LOG_UTIL(0,
                  "PERM_MAP %s:shared memory get failed with ENOENT, assume the first shared memory segment has not "
                  "been initialized\n",
                  k_who);
    else
      old_id = id;
  }
  // The flip is the one moment at which the new map becomes visible.
  struct sembuf op = {PERM_MAP_SEM_INDEX, static_cast<short>(current == 1 ? -1 : 1), IPC_NOWAIT};
  // Index 0 gets +1 and index 1 gets -1, so the value stays 0 or 1. IPC_NOWAIT turns a decrement
  // that would have to wait into an error.
  if (semop(perm_map_sem.sem, &op, 1) == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot update semaphore value, code=%d (%s)\n", k_who, err, strerror(err));
    return -1;
  }
  // Readers that still have the old table attached keep it until they detach.
  if (old_id != -1 && shmctl(old_id, IPC_RMID, nullptr) == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot remove old shared memory segment, code=%d (%s)\n", k_who, err, strerror(err));
    // The new table is already current at this point; -1 reports only that the old segment was not
    // removed.
    return -1;
  }
  return 0;
}

void destroy_perm_map(void) {
  key_t key = sem_key();
  if (key == -1) return;
  // The set is looked up by key, so this does not depend on the id stored in this process.
  int id = semget(key, PERM_MAP_SEM_COUNT, 0);
  if (id == -1 || semctl(id, 0, IPC_RMID) == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot remove the permission map semaphore, code=%d (%s)\n", k_who, err,
                strerror(err));
  }
  perm_map_sem.sem = -1;
}

}  // extern "C"
