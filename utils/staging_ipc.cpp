// The staging segment and its semaphore: creation, attach/detach, lock and removal.
//
// The ids of both objects are cached per process: every append would otherwise pay two ftok
// stat calls and two get calls on top of the four operations it needs. A cached id that the
// kernel no longer knows (the daemon removed and re-created the objects) is looked up again.
//
// Appends and flushes also keep the segment attached between calls. Attaching per operation
// costs a page-table set-up and a fault on every page touched afterwards, which is most of an
// append's cost. Under the semaphore one IPC_STAT tells whether the kept attachment is still the
// live segment: one the daemon removed stays attached but is marked SHM_DEST, and is then
// dropped for a fresh attachment by key, exactly as attach-per-operation would find.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "kalvor_params.h"
#include "kv_ipc.hpp"
#include "staging_internal.hpp"

namespace {

kv_staging_role_t g_role = KV_STAGING_ROLE_DAEMON;

int g_sem_id = -1;
int g_shm_id = -1;
int g_shm_size = -1;  // configured size the cached segment id was looked up with

staging_buffer_t *g_live = nullptr;  // kept attachment, of segment g_live_id at size g_live_size
int g_live_id = -1;
int g_live_size = -1;

void drop_live() {
  if (g_live) shmdt(g_live);
  g_live = nullptr;
  g_live_id = -1;
  g_live_size = -1;
}

key_t staging_key(int proj_id) { return ftok(KV_STAGING_KEY_PATH, proj_id); }

size_t as_shm_size(int size) { return size > 0 ? static_cast<size_t>(size) : 0; }

// Looks the semaphore up; -1 with *err set when it is missing or the key cannot be made.
int lookup_sem(int *err) {
  key_t key = staging_key(KV_STAGING_SEM_PROJ_ID);
  if (key == -1) {
    *err = errno;
    KV_LOG_UTIL(0, "cannot create the staging buffer semaphore.  errno = %d(%s)\n", *err, strerror(*err));
    return -1;
  }
  int id = semget(key, 1, 0);
  if (id == -1) {
    *err = errno;
    if (*err == ENOENT)
      KV_LOG_UTIL(0, "semget with semakey does not exist :0x%x errno = %d:%s\n", static_cast<unsigned>(key), *err,
                  strerror(*err));
    else
      KV_LOG_UTIL(0, "semget failed for semakey:0x%x errno = %d:%s\n", static_cast<unsigned>(key), *err,
                  strerror(*err));
    return -1;
  }
  return id;
}

bool stale_id(int err) { return err == EINVAL || err == EIDRM; }

bool (*g_wait_abort)(void) = nullptr;
bool g_wait_repair = false;

// A taken lock whose last operation came from a process that no longer exists was taken without
// SEM_UNDO (the kernel gives SEM_UNDO locks back): nobody would ever release it.
bool repair_dead_holder(int id) {
  int val = semctl(id, 0, GETVAL);
  int pid = semctl(id, 0, GETPID);
  if (val != 0 || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) return false;
  kv::ipc::semun_arg arg{};
  arg.val = 1;
  if (semctl(id, 0, SETVAL, arg) != 0) return false;
  KV_LOG_UTIL(0, "staging semaphore was held by process %d, which has ended without releasing it: released\n", pid);
  return true;
}

}  // namespace

namespace kv::staging {

int configured_size() { return kv_param_int(PARAM_STAGING_BUFFER_SIZE); }

void forget_ids() {
  g_sem_id = -1;
  g_shm_id = -1;
  g_shm_size = -1;
  drop_live();
}

staging_buffer_t *live_buffer() {
  const int size = configured_size();
  if (g_live && g_live_id == g_shm_id && g_live_size == size) {
    struct shmid_ds ds {};
    if (shmctl(g_live_id, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST)) return g_live;
  }
  drop_live();
  staging_buffer_t *buf = get_eventstore_staging_buffer();
  if (!buf) return nullptr;
  g_live = buf;
  g_live_id = g_shm_id;
  g_live_size = size;
  return buf;
}

void end_process() { _exit(EXIT_FAILURE); }

bool trusted_ipc(const struct ipc_perm &perm) { return kv::ipc::made_by_root(perm, k_ipc_mode); }

void set_wait_policy(bool (*abort)(void), bool repair) {
  g_wait_abort = abort;
  g_wait_repair = repair;
}

int open_trusted_semaphore() {
  forget_ids();
  key_t key = staging_key(KV_STAGING_SEM_PROJ_ID);
  if (key == -1) return -1;
  for (int pass = 0; pass < 2; ++pass) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | k_ipc_mode);
    if (id != -1) {
      unsigned short one[1] = {1};
      kv::ipc::semun_arg arg{};
      arg.array = one;
      if (semctl(id, 0, SETALL, arg) == 0) return id;
      semctl(id, 0, IPC_RMID);
      return -1;
    }
    if (errno != EEXIST) break;
    id = semget(key, 1, 0);
    struct semid_ds ds {};
    kv::ipc::semun_arg arg{};
    arg.buf = &ds;
    if (id != -1 && semctl(id, 0, IPC_STAT, arg) == 0 && trusted_ipc(ds.sem_perm) && ds.sem_nsems == 1) {
      KV_LOG_UTIL(0, "adopting the staging semaphore left by an earlier run\n");
      return id;
    }
    KV_LOG_UTIL(0, "replacing a staging semaphore that root did not create for this purpose\n");
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
  KV_LOG_UTIL(0, "cannot create the staging semaphore. errno = %d(%s)\n", errno, strerror(errno));
  return -1;
}

void post_until_done() {
  while (post_eventstore_semaphore() != 0) {
    // A semaphore that is gone has nothing left to release; posting a new one would unlock it twice.
    if (errno == ENOENT || stale_id(errno)) return;
    KV_LOG_UTIL(0, "post_eventstore_semaphore failed, retrying ...");
  }
}

}  // namespace kv::staging

extern "C" {

void kv_staging_set_role(kv_staging_role_t role) { g_role = role; }
kv_staging_role_t kv_staging_get_role(void) { return g_role; }

int initialize_staging_buffer(void) {
  key_t key = staging_key(KV_STAGING_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_UTIL(0, "cannot create shm key, errno = %d\n", errno);
    return -1;
  }
  int size = kv::staging::configured_size();
  int id = shmget(key, as_shm_size(size), 0666);
  if (id == -1) {
    KV_LOG_UTIL(0, "cannot access shared memory for staging buffer, errno = %d\n", errno);
    return -1;
  }
  void *addr = kv::ipc::attach(id);
  if (!addr) {
    KV_LOG_UTIL(0, "cannot attach to shm, errno = %d\n", errno);
    return -1;
  }
  std::memset(addr, 0, as_shm_size(size));
  static_cast<staging_buffer_t *>(addr)->next_offset = KV_STAGING_HDR_SIZE;
  shmdt(addr);
  return 0;
}

int create_staging_buffer(void) {
  kv::staging::forget_ids();
  key_t key = staging_key(KV_STAGING_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_UTIL(0, "cannot create staging buffer key. errno = %d(%s)\n", errno, strerror(errno));
    return -1;
  }
  int size = kv::staging::configured_size();
  // A size below the header could not hold a single record.
  if (size < KV_STAGING_HDR_SIZE) {
    KV_LOG_UTIL(0, "\ncannot create shared memory for staging buffer, errno = %d\n", EINVAL);
    return -1;
  }
  if (shmget(key, as_shm_size(size), IPC_CREAT | IPC_EXCL | kv::staging::k_ipc_mode) == -1) {
    KV_LOG_UTIL(0, "\ncannot create shared memory for staging buffer, errno = %d\n", errno);
    return -1;
  }
  return initialize_staging_buffer();
}

staging_buffer_t *get_eventstore_staging_buffer(void) {
  int size = kv::staging::configured_size();
  if (g_shm_id != -1 && g_shm_size == size) {
    if (void *addr = kv::ipc::attach(g_shm_id)) return static_cast<staging_buffer_t *>(addr);
    if (!stale_id(errno)) {
      KV_LOG_UTIL(0, "cannot attach to shm. errno = %d(%s)\n", errno, strerror(errno));
      return nullptr;
    }
  }
  g_shm_id = -1;
  key_t key = staging_key(KV_STAGING_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_UTIL(0, "cannot create staging buffer key. errno = %d(%s)\n", errno, strerror(errno));
    return nullptr;
  }
  // Asking for the configured size also checks that the segment is at least that large.
  int id = shmget(key, as_shm_size(size), 0666);
  if (id == -1) {
    KV_LOG_UTIL(0, "\ncannot get the shared memory for staging buffer. errno = %d(%s)\n", errno, strerror(errno));
    return nullptr;
  }
  void *addr = kv::ipc::attach(id);
  if (!addr) {
    KV_LOG_UTIL(0, "cannot attach to shm. errno = %d(%s)\n", errno, strerror(errno));
    return nullptr;
  }
  g_shm_id = id;
  g_shm_size = size;
  return static_cast<staging_buffer_t *>(addr);
}

void put_eventstore_staging_buffer(staging_buffer_t *buf) {
  if (buf) shmdt(buf);
}

int remove_staging_buffers(void) {
  kv::staging::forget_ids();
  key_t key = staging_key(KV_STAGING_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_UTIL(0, "cannot create staging buffer key. errno = %d(%s)\n", errno, strerror(errno));
    return -1;
  }
  // Size 0 finds the segment whatever size it was created with.
  int id = shmget(key, 0, 0666);
  if (id == -1) {
    KV_LOG_UTIL(0, "Cannot create shared memory for global param\n");
    return -1;
  }
  return shmctl(id, IPC_RMID, nullptr);
}

int create_eventstore_staging_semaphore(void) {
  kv::staging::forget_ids();
  key_t key = staging_key(KV_STAGING_SEM_PROJ_ID);
  if (key == -1) {
    KV_LOG_UTIL(0, "cannot create the staging buffer semaphore.  errno = %d(%s)\n", errno, strerror(errno));
    return -1;
  }
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kv::staging::k_ipc_mode);
  if (id == -1) {
    KV_LOG_UTIL(0, "semget failed for semakey:0x%x errno = %d:%s\n", static_cast<unsigned>(key), errno,
                strerror(errno));
    return -1;
  }
  unsigned short one[1] = {1};
  kv::ipc::semun_arg arg{};
  arg.array = one;
  if (semctl(id, 0, SETALL, arg) == -1) {
    KV_LOG_UTIL(0, "semctl failed for semakey:0x%x errno = %d:%s\n", static_cast<unsigned>(key), errno,
                strerror(errno));
    semctl(id, 0, IPC_RMID);
    return -1;
  }
  return 1;
}

int destroy_eventstore_staging_buffer_semaphore(void) {
  kv::staging::forget_ids();
  int err = 0;
  int id = lookup_sem(&err);
  if (id == -1) return -1;
  if (semctl(id, 0, IPC_RMID) == -1) {
    KV_LOG_UTIL(0, "semctl failed for semakey:0x%x errno = %d:%s\n",
                static_cast<unsigned>(staging_key(KV_STAGING_SEM_PROJ_ID)), errno, strerror(errno));
    return -1;
  }
  return 1;
}

int wait_eventstore_semaphore(int *err) {
  int dummy = 0;
  if (!err) err = &dummy;
  for (int pass = 0; pass < 2; ++pass) {
    bool cached = g_sem_id != -1;
    if (!cached) {
      g_sem_id = lookup_sem(err);
      if (g_sem_id == -1) return -1;
      // A new semaphore means a new segment too.
      g_shm_id = -1;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    // Bounded slices: a holder that never lets go must not keep this process from stopping.
    const struct timespec slice = {1, 0};
    int rc;
    while ((rc = semtimedop(g_sem_id, &op, 1, &slice)) != 0 && errno == EAGAIN) {
      if (g_wait_repair && repair_dead_holder(g_sem_id)) continue;
      if (g_wait_abort && g_wait_abort()) {
        *err = ECANCELED;
        return -1;
      }
    }
    if (rc == 0) return 0;
    *err = errno;
    if (*err == EINTR) {
      KV_LOG_UTIL(0, "Process received EINTR when waiting for semop on semakey %d, semid: %d\n",
                  static_cast<int>(staging_key(KV_STAGING_SEM_PROJ_ID)), g_sem_id);
      return -1;
    }
    if (cached && stale_id(*err)) {
      g_sem_id = -1;
      continue;
    }
    KV_LOG_UTIL(0, "semop failed for semakey:0x%x errno = %d:%s\n",
                static_cast<unsigned>(staging_key(KV_STAGING_SEM_PROJ_ID)), *err, strerror(*err));
    if (stale_id(*err)) g_sem_id = -1;
    return -1;
  }
  return -1;
}

int post_eventstore_semaphore(void) {
  int err = 0;
  if (g_sem_id == -1) {
    g_sem_id = lookup_sem(&err);
    if (g_sem_id == -1) {
      errno = err;
      return -1;
    }
  }
  struct sembuf op = {0, 1, SEM_UNDO};
  if (semop(g_sem_id, &op, 1) == 0) return 0;
  err = errno;
  if (err == EINTR) {
    KV_LOG_UTIL(0, "semop interrupted.\n");
  } else {
    KV_LOG_UTIL(0, "semop failed for semakey:0x%x errno = %d:%s\n",
                static_cast<unsigned>(staging_key(KV_STAGING_SEM_PROJ_ID)), err, strerror(err));
    if (stale_id(err)) g_sem_id = -1;
  }
  errno = err;
  return -1;
}

}  // extern "C"
