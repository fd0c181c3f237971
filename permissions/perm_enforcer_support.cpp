// What the enforcer keeps between evaluations (the reserved group ids and the saved identity),
// and the access-list lookup it performs for one path.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_identity.h"
#include "kalvor_log.h"
#include "perm_enforcer_internal.hpp"

namespace {

// The identity saved by _change_id, the process-wide form of the switch that its callers pair
// across calls; `g_saved_set` while something is saved.
kv_identity_t g_saved;
bool g_saved_set = false;

[[noreturn]] void programming_error(const char *condition) {
  KV_LOG_DBG(0, "Assertion failed: %s\n", condition);
  std::abort();
}

// The table kept attached between evaluations, by its segment id.
void *g_kept_map = nullptr;
int g_kept_id = -1;

// Id of the table the semaphore set names as current, or -1. The set's id from the last full
// look-up is tried first (one call instead of three); a set that was replaced fails that call.
int current_table_id() {
  int index = perm_map_sem.sem != -1 ? semctl(perm_map_sem.sem, PERM_MAP_SEM_INDEX, GETVAL) : -1;
  if (index == -1) index = get_current_perm_table_index();
  if (index != 0 && index != 1) return -1;
  return shmget(perm_map_shm_keys[index], 0, 0);
}

// The marker watch of the library that holds the connection (its folder is the persisted map's):
// nonzero, its generation, while a check runs right after a reading of the watch found nothing
// new there. Weak: a program without the watch always asks the file system.
extern "C" unsigned long kv_marker_watch_fresh(void) __attribute__((weak));

// The watch's generation at the last look that found the persisted map a regular file (0: none).
unsigned long g_map_file_generation = 0;

// Whether the persisted map is there (access(F_OK), as always). While the watch's generation is
// the one of a look that found it there as a plain file, nothing was created, removed or renamed
// in its folder since, so it still is and the look is skipped. A link is always looked at: what it
// leads to may change outside the watched folder.
bool map_file_present() {
  const unsigned long generation = kv_marker_watch_fresh ? kv_marker_watch_fresh() : 0;
  if (generation != 0 && generation == g_map_file_generation) return true;
  if (access(KALVOR_PERMBE_MAP_PATH, F_OK) != 0) {
    g_map_file_generation = 0;
    return false;
  }
  struct stat st;
  if (generation != 0 && lstat(KALVOR_PERMBE_MAP_PATH, &st) == 0 && S_ISREG(st.st_mode))
    g_map_file_generation = generation;
  return true;
}

}  // namespace

namespace kv::enforce {

void map_forget() {
  if (!g_kept_map) return;
  put_perm_map_addr(g_kept_map);
  g_kept_map = nullptr;
  g_kept_id = -1;
}

void *map_kept() {
  if (!g_kept_map) return nullptr;
  // A removed table's id is never handed out by shmget again while we hold it: an equal id is
  // the same, still current, table.
  if (map_file_present() && current_table_id() == g_kept_id) return g_kept_map;
  map_forget();
  return nullptr;
}

void *map_acquire() {
  if (void *kept = map_kept()) return kept;
  const int before = current_table_id();
  void *map = get_perm_map_addr();
  if (!map) return nullptr;
  // Keep it only when no swap can have come between: the same table was current before and after.
  if (before != -1 && current_table_id() == before) {
    g_kept_map = map;
    g_kept_id = before;
  }
  return map;
}

void map_release(void *map) {
  if (map && map != g_kept_map) put_perm_map_addr(map);
}

}  // namespace kv::enforce

extern "C" {

uint32_t kalvor_admins_gid = 0;
uint32_t kalvor_powerusers_gid = 0;

void vfs_set_admins_powerusers(uint32_t admin_gid, uint32_t power_gid) {
  kalvor_admins_gid = admin_gid;
  kalvor_powerusers_gid = power_gid;
  KV_LOG_DBG(4, "ENFORCE_PERMS admins gid %u powerusers gid %u\n", admin_gid, power_gid);
}

void _change_id(int how) {
  if (how == KV_CHANGE_ID_TO_ROOT) {
    if (g_saved_set) programming_error("save_uid == -1 && save_gid == -1");
    g_saved_set = true;
    if (kv_root_enter(&g_saved, KV_ROOT_USER_AND_GROUP) != 0)
      KV_LOG_DBG(0, "ENFORCE_PERMS switch to root failed: %s\n", strerror(errno));
    return;
  }
  if (how == KV_CHANGE_ID_RESTORE) {
    if (!g_saved_set) programming_error("save_uid != -1 && save_gid != -1");
    if (kv_root_leave(&g_saved) != 0) KV_LOG_DBG(0, "ENFORCE_PERMS restoring the saved identity failed\n");
    g_saved_set = false;
    return;
  }
  KV_LOG_DBG(0, "ENFORCE_PERMS _change_id: unknown request %d\n", how);
}

int get_kalvor_acl(const void *membuf, const char *path, kalvor_acl_t **acl) {
  if (!membuf) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Null membuf\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (!path || !*path) {
    KV_LOG_DBG(0, "ENFORCE_PERMS Empty path\n");
    return SHM_MEMBE_ERR_BADARGS;
  }
  if (!acl || *acl) return SHM_MEMBE_ERR_BADARGS;
  path_array_t *pa = nullptr;
  if (!get_path_elem_smb4(path, std::strlen(path) + 1, &pa)) return SHM_MEMBE_ERR_NOMEM;
  uint32_t offset = 0;
  const int found = find_fselem_fromname(membuf, pa, &offset);
  cleanup_path_array_smb4(&pa);
  if (found != SHM_MEMBE_OK && found != SHM_MEMBE_OK_NAMEREMAPPED) return found;
  kalvor_acl_t *out = nullptr;
  const int rc = get_nonempty_kalvoracl_fromfselemoffset(membuf, offset, &out);
  if (rc != SHM_MEMBE_OK) return rc;
  if (!out) return SHM_MEMBE_ERR_BADARGS;
  // The path itself is not (or not fully) in the map: what applies was stated for something else.
  if (found == SHM_MEMBE_OK_NAMEREMAPPED) set_inheritance_flag(out, KALVOR_ACE_INHERITED);
  *acl = out;
  return found;
}

void free_ACL(kalvor_acl_t *acl) { free_kalvor_acl(acl); }

}  // extern "C"
