// The connection's view of who the user is and what changed: the user's groups from the
// group-list file, the marker files that announce new groups or permissions, and the cached
// permission check that stat requests and directory listings go through.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_grouplist.h"
#include "kalvor_log.h"
#include "kalvor_perm_map.h"
#include "kalvor_session.h"
#include "kalvor_utils.h"
#include "kalvor_vfs.h"
#include "marker_watch.hpp"
#include "session_internal.hpp"
#include "tlb_internal.hpp"

namespace {

// Used when sysconf gives no positive size for the passwd buffer; it returns -1 when the system
// sets no limit.
constexpr size_t kDefaultPwBufSize = 16384;
// The one value flush_perms_handler accepts. refresh_credentials passes it too, so the same reset
// also runs as an ordinary call.
constexpr int kFlushSignal = 10;

// A connection's last reading of both markers that found them present and unchanged: the
// record it belongs to, the last-seen times it compared with, and the watch's generation then.
struct SettledMarkers {
  const refresh_credentials_t *rc = nullptr;
  time_t groupmap_last = 0;
  time_t permmap_last = 0;
  unsigned long generation = 0;
};

std::mutex g_marker_mutex;
kv::session::MarkerWatch g_marker_watch;
// A process serves few connections; the oldest reading gives way.
SettledMarkers g_settled[8];
unsigned g_settled_next = 0;

// The watch's generation while a stat check runs right after its reading of the watch found
// nothing new, else 0 (kv_marker_watch_fresh): set and cleared around that one check only.
thread_local unsigned long t_fresh_generation = 0;

// The persisted map lies in the watched folder (its presence is watched with the markers).
constexpr bool same_folder(const char *a, const char *b) {
  size_t la = 0, lb = 0;
  for (size_t i = 0; a[i]; ++i)
    if (a[i] == '/') la = i;
  for (size_t i = 0; b[i]; ++i)
    if (b[i] == '/') lb = i;
  if (la != lb) return false;
  for (size_t i = 0; i < la; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
constexpr bool kMapFileWatched = same_folder(KALVOR_PERMBE_MAP_PATH, KALVOR_PERMISSION_REFRESH_FILE);

void marker_watch_after_fork() {
  g_marker_watch.after_fork();
  for (auto &s : g_settled) s = SettledMarkers{};
}

SettledMarkers *settled_of(const refresh_credentials_t *rc) {
  for (auto &s : g_settled)
    if (s.rc == rc) return &s;
  return nullptr;
}

// True when the marker's modification time (whole seconds) is later than *last; *last then
// becomes the current time.
// `watchable`: the marker is a plain file of the watched folder (no link leads a change of it
// past the folder's watch).
bool marker_changed(const char *path, time_t *last, const char *missing_fmt, const char *changed_fmt,
                    uid_t euid, bool *watchable) {
  struct stat st;
  int rc = lstat(path, &st);
  *watchable = rc == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (rc == 0 && S_ISLNK(st.st_mode)) rc = stat(path, &st);
  if (rc != 0) {
    KV_LOG_DBG(0, missing_fmt, path);
    return false;
  }
  if (st.st_mtime <= *last) return false;
  KV_LOG_DBG(0, changed_fmt, static_cast<int>(getpid()), static_cast<unsigned>(euid), static_cast<int>(getpid()));
  *last = time(nullptr);
  return true;
}

}  // namespace

extern "C" {

unsigned long kv_marker_watch_fresh(void) { return t_fresh_generation; }

// The group-list file as this process last mapped it; kept until the next reload.
void *g_kalvor_grouplist_map = nullptr;
uint32_t g_kalvor_grouplist_map_size = 0;

// Rebuilds the group map for refresh_creds.euid, so that field must be current before the call.
// The passwd lookup comes first: if it fails, the previous group list and mapping stay in place
// and -1 is returned.
int reset_groupmap(kv_connection_private_data_t *priv) {
  if (!priv) return -1;
  const uid_t uid = priv->refresh_creds.euid;
  if (!priv->user_name_as_passed_in) {
    KV_LOG_DBG(0, "%s: user_name is NULL will not continue with reset_groupmap\n", __func__);
    // Reports success although nothing was reloaded; the map keeps its earlier contents.
    return 0;
  }
  priv->groupmap.euid = uid;
  // Provisional value: the user's primary group from the passwd entry replaces it below, and it
  // stays only if that lookup fails.
  priv->groupmap.egid = getgid();

  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  const size_t bufsize = suggested > 0 ? static_cast<size_t>(suggested) : kDefaultPwBufSize;
  char *buf = static_cast<char *>(std::malloc(bufsize));
  if (!buf) {
    KV_LOG_DBG(0, "Cannot allocate memory of size %d\n", static_cast<int>(bufsize));
    return -1;
  }
  struct passwd pw;
  struct passwd *found = nullptr;
  const int rc = getpwuid_r(uid, &pw, buf, bufsize, &found);
  // getpwuid_r returns its error code directly instead of through errno, and an unknown uid is no
  // error: rc is then 0 and found is null.
  if (rc != 0) {
    KV_LOG_DBG(0, "Cannot get username for uid %d to update user's groups: %s\n", static_cast<int>(uid), strerror(rc));
    std::free(buf);
    return -1;
  }
  if (!found) {
    KV_LOG_DBG(0, "%s: No user with uid %u\n", __func__, static_cast<unsigned>(uid));
    std::free(buf);
    return -1;
  }
  priv->groupmap.is_computer_acct = is_computer_name(pw.pw_name);
  priv->groupmap.egid = pw.pw_gid;
  // pw's strings point into buf, so it can be freed only after pw_name has been examined.
  std::free(buf);

  if (g_kalvor_grouplist_map && g_kalvor_grouplist_map_size != 0)
    kalvor_unmap(g_kalvor_grouplist_map, g_kalvor_grouplist_map_size);
  // Cleared before the new mapping is tried, so that a failed reload leaves no pointer to unmapped
  // memory or freed groups.
  g_kalvor_grouplist_map = nullptr;
  g_kalvor_grouplist_map_size = 0;
  std::free(priv->groupmap.gids);
  priv->groupmap.gids = nullptr;
  priv->groupmap.num_sup_gids = 0;

  uint32_t size = 0;
  void *map = kalvor_mapfile(KALVOR_GROUPLIST_PATH, &size);
  if (!map || size == 0) return 0;  // no groups: a standard user until the next reload
  g_kalvor_grouplist_map = map;
  g_kalvor_grouplist_map_size = size;

  vfs_set_admins_powerusers(kalvor_reserved_gid(map, size, KALVOR_ADMINS_GROUP),
                            kalvor_reserved_gid(map, size, KALVOR_POWERUSERS_GROUP));
  int count = 0;
  gid_t *gids = kalvor_getgrouplist(map, size, priv->user_name_as_passed_in, &count);
  priv->groupmap.gids = gids;
  // The count is taken only along with an array, so a null gids always goes with zero groups.
  priv->groupmap.num_sup_gids = gids ? count : 0;
  KV_LOG_DBG(0, "Loaded %d groups at %p\n", priv->groupmap.num_sup_gids, static_cast<void *>(gids));
  return 0;
}

void flush_perms_handler(int signum, kv_connection_private_data_t *priv) {
  if (signum != kFlushSignal) {
    KV_LOG_DBG(0, "Unexpected signal %d caught \n", signum);
    return;
  }
  if (!priv) return;
  KV_LOG_DBG(0, "Resetting Kalvor permission caches and group maps for process %d\n", static_cast<int>(getpid()));
  // A failed reset is only logged; the cache flush below still depends on whichever account flag
  // the map now holds.
  if (reset_groupmap(priv) != 0) KV_LOG_DBG(0, "Could not reset global groupmap. Permissions are stale\n");
  KV_LOG_DBG(0, "Kalvor permission caches and group maps for process %d was reset.\n", static_cast<int>(getpid()));
  // check_perms refuses computer accounts before it consults the cache, so there is nothing to
  // flush for them.
  if (!priv->groupmap.is_computer_acct) {
    // Emptied by the next cache lookup, so that a flush costs nothing until it matters.
    priv->vfs_table_cache.flush_tlb = KV_TLB_FLUSH_REQUESTED;
    priv->refresh_creds.tlb_owner = priv->refresh_creds.euid;
  }
}

void refresh_credentials(kv_connection_private_data_t *priv) { kv::session::refresh_credentials(priv, nullptr); }

}  // extern "C"

namespace kv::session {

FreshWatch::FreshWatch(unsigned long generation) { t_fresh_generation = generation; }
FreshWatch::~FreshWatch() { t_fresh_generation = 0; }

void refresh_credentials(kv_connection_private_data_t *priv, unsigned long *fresh) {
  if (fresh) *fresh = 0;
  if (!priv) return;
  refresh_credentials_t *rc = &priv->refresh_creds;
  bool groups_changed = false, perms_changed = false;
  {
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, marker_watch_after_fork) == 0;
    std::lock_guard<std::mutex> lock(g_marker_mutex);
    SettledMarkers *settled = settled_of(rc);
    const bool quiet = fork_handler && g_marker_watch.quiet();
    if (fresh && quiet && kMapFileWatched) *fresh = g_marker_watch.generation();
    if (!(quiet && settled && settled->generation == g_marker_watch.generation() &&
          settled->groupmap_last == rc->groupmap_refresh && settled->permmap_last == rc->permmap_refresh)) {
      // Read at the watch's generation before the markers: an event during the reading leaves
      // it unsettled.
      const unsigned long generation = g_marker_watch.generation();
      bool groups_watched = false, perms_watched = false;
      groups_changed = marker_changed(KALVOR_GROUPMAP_REFRESH_FILE, &rc->groupmap_refresh,
                                      "Error: Group map refresh file %s is missing\n",
                                      "Kalvor Group map will be refreshed  for process %d %u for pid %d \n", rc->euid,
                                      &groups_watched);
      perms_changed = marker_changed(KALVOR_PERMISSION_REFRESH_FILE, &rc->permmap_refresh,
                                     "Error: Permission map refresh file %s is missing\n",
                                     "Kalvor Permissions map will be refreshed for process %d %u for pid %d \n",
                                     rc->euid, &perms_watched);
      if (!settled) {
        settled = &g_settled[g_settled_next++ % (sizeof g_settled / sizeof g_settled[0])];
        *settled = SettledMarkers{};
      }
      settled->rc = rc;
      // Only a reading that found both present, watched and unchanged may stand for the next one.
      settled->generation = (!groups_changed && !perms_changed && groups_watched && perms_watched) ? generation : 0;
      settled->groupmap_last = rc->groupmap_refresh;
      settled->permmap_last = rc->permmap_refresh;
    }
  }
  const uid_t curr_uid = geteuid();
  if (curr_uid != 0 && curr_uid != rc->euid) {
    rc->euid = curr_uid;
    KV_LOG_DBG(0, "set refresh_creds.euid to curr_uid=%u\n", static_cast<unsigned>(curr_uid));
    flush_perms_handler(kFlushSignal, priv);
  } else if (groups_changed || perms_changed) {
    flush_perms_handler(kFlushSignal, priv);
  }
}

}  // namespace kv::session

extern "C" {

e_vfs_enforce_perms_t check_perms(const char *share_root, const char *path, e_fsop_type_t op,
                                  kv_connection_private_data_t *priv, int force_path_type) {
  if (!priv || !path || !share_root) return KVPERMS_INVALID_ARGS;
  if (priv->groupmap.is_computer_acct) {
    KV_LOG_DBG(10, "kalvor_%s KVPERMS_NO_PERM\n", __func__);
    return KVPERMS_NO_PERM;
  }
  char *key = normalize_path(path);
  if (!key) {
    const int err = errno;
    if (err == ENOENT) {
      // ".." above the share root names something outside the share: never answered "allowed".
      KV_LOG_DBG(0, "refusing, path normalization returned a path outside the share %s: %s\n", path, strerror(err));
      return KVPERMS_INVALID_ARGS;
    }
    KV_LOG_DBG(0, "path normalization failed %s: %s\n", path, strerror(err));
    return KVPERMS_MALLOC_ERR;
  }

  kv_vfs_table_cache_t *cache = &priv->vfs_table_cache;
  int slot = -1;
  const e_vfs_enforce_perms_t cached = check_tlb(key, op, &slot, cache);
  if (cached == KVPERMS_HAS_PERMS || cached == KVPERMS_NO_PERM) {
    KV_LOG_DBG(10, "TLB: Cache hit for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
               static_cast<int>(cached), slot);
    std::free(key);
    return cached;
  }
  if (cached == KVPERMS_NOT_FOUND) {
    const e_vfs_enforce_perms_t spilled = kv::tlb::spilled_verdict(key, op, cache);
    if (spilled == KVPERMS_HAS_PERMS || spilled == KVPERMS_NO_PERM) {
      KV_LOG_DBG(10, "TLB: spill hit for %s, op %d, perms %d\n", key, static_cast<int>(op), static_cast<int>(spilled));
      std::free(key);
      return spilled;
    }
  }

  e_vfs_enforce_perms_t v = KVPERMS_HAS_PERMS;
  char *full = nullptr;
  if (!priv->reserved_user) {
    full = get_full_path(share_root, key);
    int is_nav = 0;
    KV_LOG_DBG(1, "Calling vfs_enforce_perms path=(%s) op=(%d), full_path=[%s]\n", key, static_cast<int>(op),
               full ? full : "NULL");
    v = full ? vfs_enforce_perms(share_root, full, op, &priv->groupmap, force_path_type, &is_nav) : KVPERMS_SYSTEM_ERR;
  }
  if (v == KVPERMS_HAS_PERMS || v == KVPERMS_NO_PERM) {
    if (cached == KVPERMS_NOT_FOUND) {
      KV_LOG_DBG(10, "TLB: Adding entry for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
                 static_cast<int>(v), slot);
      add_tlb_entry(key, -1, op, v, cache);
    } else if (cached == KVPERMS_NOT_SET) {
      KV_LOG_DBG(10, "TLB: Updating entry for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
                 static_cast<int>(v), slot);
      update_tlb_entry(slot, op, v, cache);
    }
  }
  std::free(key);
  std::free(full);
  KV_LOG_DBG(10, "kalvor_%s: EXIT vfs_enforce_perms retval=%d\n", __func__, static_cast<int>(v));
  return v;
}

}  // extern "C"
