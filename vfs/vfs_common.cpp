// The connection's view of who the user is and what changed: the user's groups from the
// group-list file, the marker files that announce new groups or permissions, and the cached
// permission check that stat requests and directory listings go through.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_grouplist.h"
#include "kalvor_log.h"
#include "kalvor_session.h"
#include "kalvor_utils.h"
#include "kalvor_vfs.h"

namespace {

// Used when sysconf gives no positive size for the passwd buffer; it returns -1 when the system
// sets no limit.
constexpr size_t kDefaultPwBufSize = 16384;
// The one value flush_perms_handler accepts. refresh_credentials passes it too, so the same reset
// also runs as an ordinary call.
constexpr int kFlushSignal = 10;

// True when the marker's modification time (whole seconds) is later than *last; *last then
// becomes the current time.
bool marker_changed(const char *path, time_t *last, const char *missing_fmt, const char *changed_fmt,
                    uid_t euid) {
  struct stat st;
  if (stat(path, &st) != 0) {
    KV_LOG_DBG(0, missing_fmt, path);
    // A missing marker counts as unchanged and leaves *last alone, so a marker created later with
    // a newer time is still noticed.
    return false;
  }
  if (st.st_mtime <= *last) return false;
  KV_LOG_DBG(0, changed_fmt, static_cast<int>(getpid()), static_cast<unsigned>(euid), static_cast<int>(getpid()));
  *last = time(nullptr);
  return true;
}

}  // namespace

extern "C" {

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

void refresh_credentials(kv_connection_private_data_t *priv) {
  if (!priv) return;
  refresh_credentials_t *rc = &priv->refresh_creds;
  // Both markers are checked before either result is used. Joining the calls with || would skip
  // the second one when the first had changed, leaving its time behind and causing another flush
  // on the next call.
  const bool groups_changed =
      marker_changed(KALVOR_GROUPMAP_REFRESH_FILE, &rc->groupmap_refresh, "Error: Group map refresh file %s is missing\n",
                     "Kalvor Group map will be refreshed  for process %d %u for pid %d \n", rc->euid);
  const bool perms_changed = marker_changed(
      KALVOR_PERMISSION_REFRESH_FILE, &rc->permmap_refresh, "Error: Permission map refresh file %s is missing\n",
      "Kalvor Permissions map will be refreshed for process %d %u for pid %d \n", rc->euid);
  const uid_t curr_uid = geteuid();
  // Running as root is not a change of user. With a stored euid of 1001, a current uid of 0 keeps
  // 1001, while 1002 replaces it and forces a flush even if neither marker changed.
  if (curr_uid != 0 && curr_uid != rc->euid) {
    // Must precede the flush: reset_groupmap looks up the user by this field, and the handler
    // copies it to tlb_owner.
    rc->euid = curr_uid;
    KV_LOG_DBG(0, "set refresh_creds.euid to curr_uid=%u\n", static_cast<unsigned>(curr_uid));
    flush_perms_handler(kFlushSignal, priv);
  } else if (groups_changed || perms_changed) {
    flush_perms_handler(kFlushSignal, priv);
  }
}

// Answers from the verdict cache where possible, otherwise asks vfs_enforce_perms and remembers
// the result. The op must not be 0, because storing a verdict for it aborts the process.
e_vfs_enforce_perms_t check_perms(const char *share_root, const char *path, e_fsop_type_t op,
                                  kv_connection_private_data_t *priv, int force_path_type) {
  if (!priv || !path || !share_root) return KVPERMS_INVALID_ARGS;
  if (priv->groupmap.is_computer_acct) {
    KV_LOG_DBG(10, "kalvor_%s KVPERMS_NO_PERM\n", __func__);
    return KVPERMS_NO_PERM;
  }
  char *key = normalize_path(path);
  if (!key) {
    // Saved at once, since the logging calls may overwrite errno.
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
  // Also carries out a pending flush. KVPERMS_NOT_FOUND means the path has no entry;
  // KVPERMS_NOT_SET means it has one, at slot, without a verdict for this op. After a hit the
  // entry has moved to the front, so slot is 0.
  const e_vfs_enforce_perms_t cached = check_tlb(key, op, &slot, cache);
  if (cached == KVPERMS_HAS_PERMS || cached == KVPERMS_NO_PERM) {
    KV_LOG_DBG(10, "TLB: Cache hit for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
               static_cast<int>(cached), slot);
    std::free(key);
    return cached;
  }

  // Stands unchanged for the reserved user, who skips enforcement but whose verdict is cached like
  // any other.
  e_vfs_enforce_perms_t v = KVPERMS_HAS_PERMS;
  char *full = nullptr;
  if (!priv->reserved_user) {
    full = get_full_path(share_root, key);
    int is_nav = 0;
    KV_LOG_DBG(1, "Calling vfs_enforce_perms path=(%s) op=(%d), full_path=[%s]\n", key, static_cast<int>(op),
               full ? full : "NULL");
    v = full ? vfs_enforce_perms(share_root, full, op, &priv->groupmap, force_path_type, &is_nav) : KVPERMS_SYSTEM_ERR;
  }
  // Only definite verdicts are stored. An error such as KVPERMS_SYSTEM_ERR from a missing full
  // path is returned uncached, so the next call tries again.
  if (v == KVPERMS_HAS_PERMS || v == KVPERMS_NO_PERM) {
    if (cached == KVPERMS_NOT_FOUND) {
      KV_LOG_DBG(10, "TLB: Adding entry for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
                 static_cast<int>(v), slot);
      // Slot -1 lets the cache choose: the next free slot, or the least recently used entry when
      // full. It stores its own copy of key, which is freed below.
      add_tlb_entry(key, -1, op, v, cache);
    } else if (cached == KVPERMS_NOT_SET) {
      KV_LOG_DBG(10, "TLB: Updating entry for %s, op %d, perms %d, slot %d\n", key, static_cast<int>(op),
                 static_cast<int>(v), slot);
      // Needs the slot check_tlb returned, as an out-of-range one aborts the process. The entry
      // keeps its place in the order of use.
      update_tlb_entry(slot, op, v, cache);
    }
  }
  std::free(key);
  std::free(full);
  KV_LOG_DBG(10, "kalvor_%s: EXIT vfs_enforce_perms retval=%d\n", __func__, static_cast<int>(v));
  return v;
}

}  // extern "C"
