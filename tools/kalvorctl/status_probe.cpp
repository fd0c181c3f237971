/*
 * Collects the Snapshot from pid files, /proc, shared memory, the semaphore set, the permission
 * log, the staging directory and marker files. A probe that finds nothing returns early and leaves
 * the defaults in place, which judge then interprets. probe_params has to run first: the flush
 * threshold, the socket path and the staging directory are taken only from a parameter block that
 * was read. Shared objects are looked up without a create flag, so asking for the status does not
 * bring them into being.
 */
#include "status_probe.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "kalvor_manage_perms.h"
#include "kalvor_params.h"
#include "kalvor_perm_log.h"
#include "kalvor_perm_map.h"
#include "kalvor_staging.h"
#include "kv_ipc.hpp"

namespace kalvorctl {
namespace {

const char *k_sweeper_pid = "/var/run/kalvor_sweeper.pid";
const char *k_loader_pid = "/var/run/kalvor_messenger_load.pid";
const char *k_daemon_name = "sweeper";
const char *k_messenger_name = "kv_messenger";  // the name the daemon gives its messenger child
const char *k_agent_name = "reporting";

// Reads up to `limit` bytes instead of asking for the size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string read_small(const std::string &path, size_t limit = 4096) {
  std::ifstream in(path, std::ios::binary);
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// A pid file's number; 0 when missing or not a positive decimal.
long read_pid(const char *path, bool *present) {
  // Presence is reported apart from the number, so a file with unusable content is present with
  // pid 0.
  struct stat st;
  *present = stat(path, &st) == 0;
  if (!*present) return 0;
  std::string text = read_small(path, 32);
  char *end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  return (end != text.c_str() && pid > 0) ? pid : 0;
}

// The kernel ends the name with a newline and cuts it to 15 characters, so a name to compare with
// must not be longer.
std::string comm_of(long pid) {
  std::string c = read_small("/proc/" + std::to_string(pid) + "/comm", 64);
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// Fields of /proc/PID/stat after the command name (which may hold spaces and parentheses).
std::vector<std::string> stat_fields(long pid) {
  std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  // The last parenthesis is the one that closes the name: "42 (a) b) S 1" yields "S" and "1".
  size_t close = s.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;  // out[0] is field 3 (state)
}

long uptime_of(long pid) {
  auto f = stat_fields(pid);
  if (f.size() < 20) return -1;
  double boot_uptime = std::strtod(read_small("/proc/uptime", 64).c_str(), nullptr);
  // f[19] is field 22, the start time in clock ticks since boot. At 100 ticks a second, 50000
  // means 500 s; with the system up 1000.5 s the result is 500.
  double started = std::strtod(f[19].c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<long>(boot_uptime - started);
}

// Processes by command name, optionally only children of `parent`.
long find_process(const std::string &name, long parent = 0) {
  DIR *d = opendir("/proc");
  if (!d) return 0;
  long found = 0;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not wholly numeric, such as "self", drop out before their comm file is
    // read. A process that has exited meanwhile gives an empty name and does not match.
    if (*end || pid <= 0 || comm_of(pid) != name) continue;
    if (parent) {
      // f[1] is field 4, the parent pid.
      auto f = stat_fields(pid);
      if (f.size() < 2 || std::strtol(f[1].c_str(), nullptr, 10) != parent) continue;
    }
    found = pid;
    break;
  }
  closedir(d);
  return found;
}

void probe_params(Snapshot &s) {
  // read_kalvor_config_attached would create an empty block; a status look must not.
  if (shmget(kv::ipc::key_for(KALVOR_PARAM_SHM_PROJ_ID), 0, 0) == -1) return;
  if (read_kalvor_config_attached() != 0) return;
  s.params_present = true;
  for (int i = PARAM_MIN_INDEX; i < PARAM_MAX_INDEX; ++i) {
    auto idx = static_cast<e_kalvor_global_index>(i);
    const char *key = kv_param_key(idx);
    if (!key) continue;
    const global_param_t &p = global_params[i];
    nlohmann::json v;
    // The length is bounded by the array, so a value that fills it without a terminator is not
    // read past its end. A type outside the three handled here is listed as null.
    if (p.type == PARAM_VAL_TYPE_STRING) v = std::string(p.value.strval, strnlen(p.value.strval, sizeof p.value.strval));
    else if (p.type == PARAM_VAL_TYPE_BOOLEAN) v = p.value.intval != 0;
    else if (p.type == PARAM_VAL_TYPE_INT) v = p.value.intval;
    s.params.emplace_back(key, v);
  }
  s.staging_dir = kv_param_str(PARAM_STAGING_DIR);
}

void probe_staging(Snapshot &s) {
  int id = shmget(kv::ipc::key_for(KV_STAGING_SHM_PROJ_ID), 0, 0);
  if (id == -1) return;
  struct shmid_ds ds {};
  // A segment smaller than the header is treated as absent, because the fields below would lie
  // outside it.
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < KV_STAGING_HDR_SIZE) return;
  void *addr = kv::ipc::attach(id, true);
  if (!addr) return;
  const auto *buf = static_cast<const staging_buffer_t *>(addr);
  s.staging_present = true;
  s.staging_size = static_cast<long>(ds.shm_segsz);
  s.staging_records = buf->num_records;
  s.staging_next = buf->next_offset;
  // The needed values have been copied out by now; buf must not be used after the detach.
  shmdt(addr);
  if (s.params_present) s.staging_threshold = get_write_thrsh();
}

void probe_map(Snapshot &s) {
  // semget also fails when the existing set holds fewer semaphores than asked for, so a set that
  // is too small counts as missing.
  if (semget(kv::ipc::key_for(PERM_MAP_SEM_PROJ_ID), PERM_MAP_SEM_COUNT, 0) == -1) return;
  s.map_semaphore = true;
  s.live_table = get_current_perm_table_index();
  s.map_loaded = map_initialized(0) == 1;
  if (!s.map_loaded) return;
  void *addr = get_perm_map_addr();
  // Leaves map_loaded true and map_elements at -1, the pair that judge reports as a missing live
  // table.
  if (!addr) return;
  const auto *h = static_cast<const kalvor_be_header_t *>(addr);
  s.map_name.assign(h->mapname, strnlen(h->mapname, sizeof h->mapname));
  s.map_version.assign(h->version, strnlen(h->version, sizeof h->version));
  s.map_elements = h->total_fselems;
  s.map_generation = h->generationnum;
  // Pairs with the successful get above; the strings were copied into the snapshot, so they
  // outlive the release.
  put_perm_map_addr(addr);
}

// The outcome the builder wrote last into the permission log.
std::string last_load_outcome() {
  std::ifstream in(KALVOR_PERM_LOG_PATH);
  std::string line, last;
  while (std::getline(in, line)) {
    // Later matches overwrite earlier ones, so the last outcome in the log wins; a missing log or
    // one without an outcome gives "".
    if (line.find("Successfully processed permission map") != std::string::npos) last = "success";
    else if (line.find("Failed processing permission map") != std::string::npos) last = "failure";
  }
  return last;
}

void probe_pending(Snapshot &s) {
  if (s.staging_dir.empty()) return;
  DIR *d = opendir(s.staging_dir.c_str());
  if (!d) return;
  s.staging_dir_present = true;
  time_t now = time(nullptr), oldest = 0;
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, KV_DUMPFILE_PREFIX, std::strlen(KV_DUMPFILE_PREFIX)) != 0) continue;
    struct stat st;
    // Symbolic links and directories are not counted, nor is a file that was taken away between
    // readdir and this call.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++s.pending_count;
    if (oldest == 0 || st.st_mtime < oldest) oldest = st.st_mtime;
  }
  closedir(d);
  // A modification time ahead of the clock gives age 0 rather than a negative one.
  if (s.pending_count > 0) s.pending_oldest_age_s = now > oldest ? static_cast<long>(now - oldest) : 0;
}

}  // namespace

Snapshot probe() {
  Snapshot s;
  s.pid = read_pid(k_sweeper_pid, &s.pid_file);
  // The name check guards against a pid that was reused by another program after the sweeper
  // ended.
  s.pid_alive = s.pid > 0 && comm_of(s.pid) == k_daemon_name;
  if (s.pid_alive) s.uptime_s = uptime_of(s.pid);
  probe_params(s);
  probe_staging(s);
  probe_map(s);
  if (s.params_present) {
    struct stat st;
    const char *sock = kv_param_str(PARAM_SOCKET_PATH);
    s.messenger_socket = *sock && stat(sock, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  // Restricted to children of the sweeper, so a process of the same name started elsewhere is not
  // taken for its messenger.
  if (s.pid_alive) s.messenger_pid = find_process(k_messenger_name, s.pid);
  s.loader_pid = read_pid(k_loader_pid, &s.loader_pid_file);
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  s.loader_alive = s.loader_pid > 0 && kill(static_cast<pid_t>(s.loader_pid), 0) == 0;
  s.last_load = last_load_outcome();
  probe_pending(s);
  struct stat st;
  s.sync_off = stat(KV_SYNC_OFF_PATH, &st) == 0;
  s.dirty = stat(KV_EVENT_DIRTY_PATH, &st) == 0;
  if (s.dirty) {
    std::string r = read_small(KV_EVENT_DIRTY_PATH, 256);
    // Keeps the text before the first zero byte; without one, find returns npos and the whole text
    // stays.
    s.dirty_reason = r.substr(0, r.find('\0'));
  }
  s.agent_pid = find_process(k_agent_name);
  return s;
}

}  // namespace kalvorctl
