// The two map tables as every process reads them: the semaphore set that names the current
// one, and attaching it. Creating the tables and swapping them is the loader's
// (builder/table_swap.cpp).
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_manage_perms.h"
#include "kv_ipc.hpp"
#include "perm_tables_internal.hpp"

namespace kv::permtables {

// Finds which of two shared memory tables is current by reading an index from a semaphore set, and
// attaches that table. get_perm_map_addr turns the index into a shared memory key, attaches the
// segment, then reads the index again and hands out the address only if it has not changed.
// get_current_perm_table_index and init_perm_map_semaphore store the set's id in perm_map_sem.sem,
// which read_sem and map_initialized rely on, so one of those two has to succeed first.
int read_sem(int semnum) { return semctl(perm_map_sem.sem, semnum, GETVAL); }

// Returns the set's id, or -1 with *step naming the call that failed: 1 for semget, 2 for SETALL.
// The caller reads errno right afterwards to log the cause.
int create_and_reset(key_t key, int *step) {
  // Readers only read the values; a set that root did not make for them is replaced.
  int id = semget(key, PERM_MAP_SEM_COUNT, 0);
  struct semid_ds ds {};
  kv::ipc::semun_arg st;
  st.buf = &ds;
  if (id != -1 && (semctl(id, 0, IPC_STAT, st) != 0 || !kv::ipc::made_by_root(ds.sem_perm, kv::ipc::k_mode_readable)))
    semctl(id, 0, IPC_RMID);
  // Without IPC_EXCL this also returns a set that already exists, so one that passed the check
  // above is kept and only has its values reset below.
  id = semget(key, PERM_MAP_SEM_COUNT, IPC_CREAT | kv::ipc::k_mode_readable);
  if (id == -1) {
    *step = 1;
    return -1;
  }
  perm_map_sem.sarray[0] = perm_map_sem.sarray[1] = 0;
  kv::ipc::semun_arg arg;
  arg.array = perm_map_sem.sarray;
  if (semctl(id, 0, SETALL, arg) == -1) {
    *step = 2;
    return -1;
  }
  return id;
}

// ftok builds the key from the file's identity and the project id, so the file must exist, and
// processes agree on the key only while that file is not replaced.
key_t sem_key() {
  key_t key = ftok(PERM_MAP_SEM_PATH, PERM_MAP_SEM_PROJ_ID);
  if (key == -1) {
    // errno is copied first because the logging call may change it.
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot generate semaphore key for %s/%d, error_code=%d (%s)\n", k_who,
                PERM_MAP_SEM_PATH, PERM_MAP_SEM_PROJ_ID, err, strerror(err));
  }
  return key;
}

}  // namespace kv::permtables

using namespace kv::permtables;

extern "C" {

const key_t perm_map_shm_keys[2] = {PERM_MAP_SHM_KEY0, PERM_MAP_SHM_KEY1};
// The id is -1 until a look-up succeeds; semctl fails on it, so read_sem returns -1 too.
perm_map_sem_t perm_map_sem = {-1, {0, 0}};

// An existing set is used with its values untouched. Any semget failure, not just a missing set,
// leads to create_and_reset.
int init_perm_map_semaphore(void) {
  key_t key = sem_key();
  if (key == -1) return -1;
  int id = semget(key, PERM_MAP_SEM_COUNT, 0);
  if (id == -1) {
    int err = errno;
    KV_LOG_UTIL(0, " %s: PERM_MAP cannot get the permission map semaphore, code=%d (%s) key=0x%x will recreate\n",
                k_who, err, strerror(err), static_cast<unsigned>(key));
    int step = 0;
    if (create_and_reset(key, &step) == -1) {
      err = errno;
      if (step == 1)
        KV_LOG_UTIL(0, "PERM_MAP %s: recreate failed cannot create the permission map semaphore, code=%d (%s)\n",
                    k_who, err, strerror(err));
      else
        KV_LOG_UTIL(0, "PERM_MAP %s: recreate cannot set the permission map semaphore, code=%d (%s)\n", k_who, err,
                    strerror(err));
      return -1;
    }
    KV_LOG_UTIL(0, "PERM_MAP %s: recreate success key=0x%x\n", k_who, static_cast<unsigned>(key));
    id = semget(key, PERM_MAP_SEM_COUNT, 0);
    if (id == -1) {
      err = errno;
      KV_LOG_UTIL(0,
                  "PERM_MAP %s:cannot get the permission map semaphore, even after trying to recreate code=%d (%s) "
                  "key=0x%x\n",
                  k_who, err, strerror(err), static_cast<unsigned>(key));
      return -1;
    }
  }
  perm_map_sem.sem = id;
  return 0;
}

key_t get_current_perm_table_key(int index) {
  return valid_index(index) ? perm_map_shm_keys[index] : static_cast<key_t>(-1);
}

// With set zero this returns the loaded value itself; otherwise it raises the value and returns 0
// on success. A result of 0 therefore means "not loaded" only when set is zero.
int map_initialized(int set) {
  int v = read_sem(PERM_MAP_SEM_LOADED);
  if (v == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:Failed semctl, code=%d (%s)\n", k_who, err, strerror(err));
    return -1;
  }
  if (!set) return v;
  // The semop below adds 1 rather than storing 1, so without this return a second call would take
  // the value from 1 to 2.
  if (v == 1) return 0;
  struct sembuf op = {PERM_MAP_SEM_LOADED, 1, IPC_NOWAIT};
  if (semop(perm_map_sem.sem, &op, 1) == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:cannot update initialized semaphore value, code=%d (%s)\n", k_who, err, strerror(err));
    return -1;
  }
  return 0;
}

// Looks the set up by key on every call, so a set that was removed and recreated under a new id is
// found. It never creates one.
int get_current_perm_table_index(void) {
  key_t key = sem_key();
  if (key == -1) return -1;
  int id = semget(key, PERM_MAP_SEM_COUNT, 0);
  if (id == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s:PRIOR to map_initialize cannot get the permission map semaphore, code=%d (%s)\n",
                k_who, err, strerror(err));
    return -1;
  }
  perm_map_sem.sem = id;
  int index = read_sem(PERM_MAP_SEM_INDEX);
  if (index == -1) {
    int err = errno;
    KV_LOG_UTIL(0, "PERM_MAP %s: %s Failed semctl, code=%d (%s)\n", k_who, __func__, err, strerror(err));
    return -1;
  }
  // The level is tested here so that the extra semctl for the loaded value is skipped at lower
  // levels.
  if (kv_log_debug_level() >= 10)
    KV_LOG_UTIL(10, "PERM_MAP %s: current index %d loaded %d\n", k_who, index, read_sem(PERM_MAP_SEM_LOADED));
  return index;
}

// Returns an attached table, to be given back through put_perm_map_addr, or nullptr on failure.
void *get_perm_map_addr(void) {
  if (access(KALVOR_PERMBE_MAP_PATH, F_OK) != 0) {
    KV_LOG_UTIL(0, "PERM_MAP get_perm_map_addr: No permission map file\n");
    return nullptr;
  }
  int failures = 0;
  for (;;) {
    int index = get_current_perm_table_index();
    if (index == -1) {
      KV_LOG_UTIL(0, "PERM_MAP get_perm_map_addr: get_current_perm_table_index failed\n");
      return nullptr;
    }
    if (!valid_index(index)) {  // only a foreign writer can put another value there
      KV_LOG_UTIL(0, "PERM_MAP get_perm_map_addr: get_current_perm_table_index failed\n");
      return nullptr;
    }
    key_t key = perm_map_shm_keys[index];
    // Size 0 and no flags only look up an existing segment; nothing is created.
    int id = shmget(key, 0, 0);
    void *addr = nullptr;
    int err = 0;
    if (id != -1) {
      addr = kv::ipc::attach(id, true);
      err = errno;
      // A table removed between the look-up and the attach was swapped out: look again.
      if (!addr && err != EIDRM && err != EINVAL) {
        KV_LOG_UTIL(0, "PERM_MAP %s:shared memory attach failed, code=%d (%s)\n", k_who, err, strerror(err));
        return nullptr;
      }
    } else {
      err = errno;
    }
    if (!addr) {
      // Two failures in a row are retried, the third gives up.
      if (++failures >= 3) {
        KV_LOG_UTIL(0, "PERM_MAP %s:shared memory get retry failed, code=%d (%s)\n", k_who, err, strerror(err));
        return nullptr;
      }
      KV_LOG_UTIL(1, "PERM_MAP %s:shared memory get failed - retrying, code=%d (%s) key 0x%x index %d\n", k_who, err,
                  strerror(err), static_cast<unsigned>(key), index);
      continue;
    }
    // Catches a swap during the attach: if index was 0 and this reads 1, the attached table is no
    // longer current, so it is detached and the loop starts over.
    int again = get_current_perm_table_index();
    if (again == -1) {
      shmdt(addr);
      KV_LOG_UTIL(0, "PERM_MAP get_current_perm_table_index failed\n");
      return nullptr;
    }
    if (again == index) {
      struct shmid_ds ds;
      // The segment's real size bounds every lookup in it.
      if (shmctl(id, IPC_STAT, &ds) == 0) kv_perm_map_register(addr, ds.shm_segsz);
      return addr;
    }
    KV_LOG_UTIL(1, "PERM_MAP %p shared memory segment was swapped out, retry\n", addr);
    shmdt(addr);
    // A swap is not a failure, so the count of consecutive failures starts again.
    failures = 0;
  }
}

void put_perm_map_addr(void *addr) {
  if (!addr) return;
  // Unregistered before the detach, since the system may reuse the address for another mapping
  // once it is free.
  kv_perm_map_unregister(addr);
  shmdt(addr);
}

}  // extern "C"
