// The shared parameter block: created and filled by the daemon, snapshotted or attached by readers.
#include "kalvor_params.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" {
#include <iniparser.h>
}

#include "kalvor_log.h"
#include "kv_files.hpp"
#include "kv_ipc.hpp"

// Points either into the shared segment or at this process's heap snapshot, depending on which
// function set it last; g_attached tells the two apart. It is null until one of them succeeds.
global_param_t *global_params = nullptr;

namespace {

struct param_def {
  e_param_val_type type;
  const char *key;
};

// Index order is the block's layout; entries 11 and 12 are never read from the file.
constexpr param_def k_params[PARAM_MAX_INDEX] = {
    {PARAM_VAL_TYPE_INT, "VFS:default user"},
    {PARAM_VAL_TYPE_INT, "VFS:default group"},
    {PARAM_VAL_TYPE_STRING, "VFS:exception pattern file"},
    {PARAM_VAL_TYPE_BOOLEAN, "SWEEPER:disable sweeper flush"},
    {PARAM_VAL_TYPE_INT, "SWEEPER:staging buffer size"},
    {PARAM_VAL_TYPE_INT, "SWEEPER:flush period"},
    {PARAM_VAL_TYPE_STRING, "SWEEPER:staging dir"},
    {PARAM_VAL_TYPE_INT, "SWEEPER:flush fill threshold pct"},
    {PARAM_VAL_TYPE_INT, "MESSENGER:socket backlog"},
    {PARAM_VAL_TYPE_INT, "MESSENGER:socket message size"},
    {PARAM_VAL_TYPE_STRING, "MESSENGER:socket path"},
    {PARAM_VAL_TYPE_UNDEF, nullptr},
    {PARAM_VAL_TYPE_UNDEF, nullptr},
    {PARAM_VAL_TYPE_INT, "VFS:check regex unlink"},
    {PARAM_VAL_TYPE_INT, "VFS:debug level"},
    {PARAM_VAL_TYPE_BOOLEAN, "VFS:enable forbidden rmdir"},
    {PARAM_VAL_TYPE_STRING, "SWEEPER:auditing dir"},
    {PARAM_VAL_TYPE_INT, "SWEEPER:auditing buffer size"},
    {PARAM_VAL_TYPE_INT, "SWEEPER:auditing flush interval"},
};

// The key's integer (decimal, 0-prefixed octal or 0x hexadecimal, as the INI library reads
// them); -1 when missing. A value outside the int range is logged and read as -1 too: the INI
// library would wrap it silently into some other number.
int read_int(dictionary *ini, const char *key) {
  const char *text = iniparser_getstring(ini, key, nullptr);
  if (!text) return -1;
  // strtoll reports overflow only through errno, so an old value must be cleared first.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8. Text after the digits is ignored, so "12 s" gives
  // 12.
  if (end != text && errno == 0 && v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  // Digits were found but the value does not fit: 3000000000 is above INT_MAX and ends here. Text
  // with no leading number goes on to the library call below.
  if (end != text) {
    KV_LOG_ERR("SWEEPER sweeper:%s = %s is out of range, read as missing\n", key, text);
    return -1;
  }
  return iniparser_getint(ini, key, -1);
}

// Owned here and reused by each read_kalvor_config call.
global_param_t *g_private_copy = nullptr;  // the library's snapshot
bool g_attached = false;                    // global_params points into the segment

}  // namespace

extern "C" {

int remove_config_buffer(void) {
  key_t key = kv::ipc::key_for(KALVOR_PARAM_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_ERR("%s: cannot get sema key for shm\n", __func__);
    return -1;
  }
  int id = shmget(key, KALVOR_PARAM_BLOCK_SIZE, 0666);
  if (id == -1) {
    KV_LOG_ERR("%s: cannot get shared memory for global param\n", __func__);
    return -1;
  }
  // Processes still attached keep their mapping; the memory goes away when the last of them
  // detaches.
  shmctl(id, IPC_RMID, nullptr);
  return 0;
}

// Makes the block with types and keys but zeroed values; read_config_file fills in the values
// afterwards. If a block already exists it is removed and the creation is tried once more, so a
// second EEXIST is final.
int create_config_buffer(void) {
  bool retried = false;
  for (;;) {
    key_t key = kv::ipc::key_for(KALVOR_PARAM_SHM_PROJ_ID);
    if (key == -1) {
      KV_LOG_ERR("%s: cannot create sema key for shm\n", __func__);
      return -1;
    }
    // IPC_EXCL turns a leftover block into EEXIST, so the caller never takes over a segment with
    // unknown owner, mode or contents.
    int id = shmget(key, KALVOR_PARAM_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | kv::ipc::k_mode_readable);
    if (id == -1) {
      // Saved at once, because the logging below may change errno before it is compared.
      int err = errno;
      KV_LOG_ERR("%s: cannot create shared memory for global param error_no=%d error_sz=%s\n", __func__, err,
                 strerror(err));
      if (err != EEXIST || retried) return -1;
      retried = true;
      KV_LOG_ERR("%s: cannot create shared memory for global param error_no=%d error_sz=%s\n will remove and retry",
                 __func__, err, strerror(err));
      sleep(1);
      if (remove_config_buffer() != 0) {
        KV_LOG_ERR("%s: cannot remove shared memory for global param.\n", __func__);
        return -1;
      }
      sleep(1);
      KV_LOG_ERR("%s: success removing shared memory for global param will try to re-create.\n", __func__);
      continue;
    }
    void *addr = kv::ipc::attach(id);
    if (!addr) {
      KV_LOG_ERR("%s: cannot attach to shm Errno %d\n", __func__, errno);
      return -1;
    }
    global_params = static_cast<global_param_t *>(addr);
    g_attached = true;
    std::memset(global_params, 0, KALVOR_PARAM_BLOCK_SIZE);
    for (int i = 0; i < PARAM_MAX_INDEX; ++i) {
      // read_config_file_from chooses how to parse each entry by this type, so it must be set
      // before the file is read.
      global_params[i].type = k_params[i].type;
      global_params[i].varname = k_params[i].key;
    }
    return 0;
  }
}

void detach_config_buffer(void) {
  // A heap snapshot was never mapped by shmat, so it is left in place and global_params keeps
  // pointing at it.
  if (global_params && g_attached) shmdt(global_params);
  if (g_attached) global_params = nullptr;
  g_attached = false;
}

// Writes straight into global_params, so it needs a writable block such as create_config_buffer
// leaves. The mapping from read_kalvor_config_attached is read-only, and storing into it would
// fault. When the file cannot be opened or parsed, the block stays as it was.
int read_config_file_from(const char *path) {
  if (!global_params) return -1;
  // The library opens the name itself: hand it the file checked here, never a FIFO it would block on.
  int fd = kv::files::open_regular(path);
  if (fd < 0) {
    int err = errno;
    KV_LOG_ERR("SWEEPER sweeper:config file %s cannot be read: %s\n", path, kv::files::open_regular_error(err));
    KV_LOG_ERR("SWEEPER sweeper:cannot parse file config file name %s\n", path);
    return -1;
  }
  // This path leads to the file already open, even if the name has since been given to another.
  // The descriptor must therefore stay open until the load is done.
  std::string via_fd = "/proc/self/fd/" + std::to_string(fd);
  dictionary *ini = iniparser_load(via_fd.c_str());
  close(fd);
  if (!ini) {
    KV_LOG_ERR("SWEEPER sweeper:cannot parse file config file name %s\n", path);
    return -1;
  }
  for (int i = 0; i < PARAM_MAX_INDEX; ++i) {
    global_param_t &p = global_params[i];
    const char *key = k_params[i].key;
    switch (p.type) {
      case PARAM_VAL_TYPE_UNDEF:
        break;
      case PARAM_VAL_TYPE_INT:
        p.value.intval = read_int(ini, key);
        break;
      case PARAM_VAL_TYPE_STRING: {
        const char *s = iniparser_getstring(ini, key, nullptr);
        if (s) {
          // Clearing the whole field removes the tail of a longer earlier value and supplies the
          // terminator that strncpy leaves out when it cuts.
          std::memset(p.value.strval, 0, sizeof p.value.strval);
          // Longer values are cut at 1023 bytes so the neighbouring entries stay intact.
          std::strncpy(p.value.strval, s, sizeof p.value.strval - 1);
        } else {
          // With the type changed, kv_param_str returns an empty string for a key the file lacks.
          p.type = PARAM_VAL_TYPE_UNDEF;
        }
        break;
      }
      case PARAM_VAL_TYPE_BOOLEAN:
        // Kept in intval, so kv_param_int reads it. A missing key gives -1, which is nonzero, so a
        // bare truth test would take it for true.
        p.value.intval = iniparser_getboolean(ini, key, -1);
        break;
      default:
        KV_LOG_ERR("SWEEPER sweeper:unrecognized parameter type %d\n", static_cast<int>(p.type));
        break;
    }
  }
  iniparser_freedict(ini);
  return 0;
}

int read_config_file(void) { return read_config_file_from(KALVOR_CONFIG_FILE); }

}  // extern "C"

namespace {

// Attaches the block for a reader, creating an empty one when the daemon has not run yet.
void *attach_for_reader(bool readonly) {
  key_t key = kv::ipc::key_for(KALVOR_PARAM_SHM_PROJ_ID);
  if (key == -1) {
    KV_LOG_ERR("cannot create sema key for shm. errno = %d(%s)\n", errno, strerror(errno));
    return nullptr;
  }
  // Without IPC_EXCL an existing block is simply returned. A new one is zero-filled, so its
  // integers read 0, not the -1 of a missing key.
  int id = shmget(key, KALVOR_PARAM_BLOCK_SIZE, IPC_CREAT | kv::ipc::k_mode_readable);
  if (id == -1) {
    KV_LOG_ERR("cannot create shared memory for global param. errno = %d(%s)\n", errno, strerror(errno));
    return nullptr;
  }
  // Values that another user could have written are not settings.
  struct shmid_ds ds {};
  // Both owner and creator must be root and the mode exactly 0644. A block with mode 0666 is
  // refused even when root made it.
  if (shmctl(id, IPC_STAT, &ds) != 0 || !kv::ipc::made_by_root(ds.shm_perm, kv::ipc::k_mode_readable)) {
    KV_LOG_ERR("refusing a parameter block that root did not create read-only for others\n");
    return nullptr;
  }
  void *addr = kv::ipc::attach(id, readonly);
  if (!addr) KV_LOG_ERR("cannot attach to shm. errno = %d(%s)\n", errno, strerror(errno));
  return addr;
}

}  // namespace

extern "C" {

// Takes a snapshot, so later changes in the segment stay unseen until the next call. That call
// reuses the buffer, so a string from kv_param_str must be copied if it has to outlast a refresh.
int read_kalvor_config(void) {
  auto *copy = static_cast<global_param_t *>(std::realloc(g_private_copy, KALVOR_PARAM_BLOCK_SIZE));
  if (!copy) {
    std::free(g_private_copy);
    g_private_copy = nullptr;
    global_params = nullptr;
    return -1;
  }
  g_private_copy = copy;
  void *addr = attach_for_reader(true);
  if (!addr) return -1;
  std::memset(copy, 0, KALVOR_PARAM_BLOCK_SIZE);
  std::memcpy(copy, addr, KALVOR_PARAM_BLOCK_SIZE);
  // The values are in the heap copy by now, so the mapping is no longer needed.
  shmdt(addr);
  // Another process's varname pointers mean nothing here.
  for (int i = 0; i < PARAM_MAX_INDEX; ++i) copy[i].varname = nullptr;
  global_params = copy;
  // Tells detach_config_buffer that there is no mapping to release.
  g_attached = false;
  KV_LOG_DBG(5, "kalvor:%s have read kalvor config\n", __func__);
  return 0;
}

// Unlike the snapshot, this is a live view: values can change between two reads, and the varname
// pointers belong to the process that filled the block.
int read_kalvor_config_attached(void) {
  void *addr = attach_for_reader(true);
  if (!addr) return -1;
  global_params = static_cast<global_param_t *>(addr);
  g_attached = true;
  return 0;
}

// Returns -1 both for a bad index or absent block and for a key that was missing. The entry's type
// is not checked, so pass only integer or boolean entries.
int kv_param_int(e_kalvor_global_index idx) {
  if (!global_params || idx < 0 || idx >= PARAM_MAX_INDEX) return -1;
  return global_params[idx].value.intval;
}

// Never returns null. The pointer leads into the current block and is valid only while that block
// stays in place.
const char *kv_param_str(e_kalvor_global_index idx) {
  if (!global_params || idx < 0 || idx >= PARAM_MAX_INDEX) return "";
  if (global_params[idx].type != PARAM_VAL_TYPE_STRING) return "";
  return global_params[idx].value.strval;
}

// Answers from the built-in table, so it works before any block exists and for snapshots, whose
// varname is cleared. Entries 11 and 12 give null.
const char *kv_param_key(e_kalvor_global_index idx) {
  if (idx < 0 || idx >= PARAM_MAX_INDEX) return nullptr;
  return k_params[idx].key;
}

}  // extern "C"
