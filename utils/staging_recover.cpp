// Start-up recovery of the staging buffer. A daemon killed or stopped in the middle of a flush, or
// one that ended on a full staging directory, leaves its records in a temporary file, in the
// segment, or both; the flush mark (staging_mark.cpp) tells which. Everything whole is given a
// "pending_" name exactly once before the new run serves anyone.
#include "staging_recovery.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kalvor_log.h"
#include "kv_ipc.hpp"
#include "staging_internal.hpp"

namespace {

struct fd_owner {
  int fd = -1;
  explicit fd_owner(int f) : fd(f) {}
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
};

struct attachment {
  void *addr = nullptr;
  ~attachment() {
    if (addr) shmdt(addr);
  }
};

bool fsync_dir(const char *dir) {
  fd_owner d(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.fd >= 0 && fsync(d.fd) == 0;
}

// Gives the file at `from` (dir-relative) its pending_ name without replacing anything.
bool rename_to_pending(int dirfd, const char *dir, const char *from) {
  for (int tries = 0; tries < 100; ++tries) {
    char *full = get_dumpfname(dir);
    if (!full) return false;
    const char *base = std::strrchr(full, '/');
    std::string to = base ? base + 1 : full;
    std::free(full);
    if (renameat2(dirfd, from, dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
      KV_LOG_UTIL(0, "recovered %s/%s as %s\n", dir, from, to.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
    usleep(1);  // names carry microseconds
  }
  return false;
}

// One leftover temporary file: whole records renamed, a torn tail cut off, an empty one removed.
void recover_temp(int dirfd, const char *dir, const char *name, const std::string &covered) {
  fd_owner f(openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (flock(f.fd, LOCK_EX | LOCK_NB) != 0) return;  // a live flush is writing it
  if (name == covered) {
    unlinkat(dirfd, name, 0);
    KV_LOG_UTIL(0, "removed %s/%s: the staging segment still holds its records\n", dir, name);
    return;
  }
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(f.fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  uint32_t count = 0;
  size_t whole = kv::staging::whole_records(data.data(), got, &count);
  if (count == 0) {
    unlinkat(dirfd, name, 0);
    KV_LOG_UTIL(0, "removed %s/%s: no whole record in %zu bytes\n", dir, name, got);
    return;
  }
  if (whole < static_cast<size_t>(st.st_size)) {
    KV_LOG_UTIL(0, "%s/%s: dropping a torn tail of %zu bytes after %u records\n", dir, name,
                static_cast<size_t>(st.st_size) - whole, count);
    if (ftruncate(f.fd, static_cast<off_t>(whole)) != 0) return;
  }
  if (fdatasync(f.fd) != 0) return;
  if (!rename_to_pending(dirfd, dir, name))
    KV_LOG_UTIL(0, "cannot recover %s/%s. errno = %d(%s)\n", dir, name, errno, strerror(errno));
}

void recover_temps(const char *dir, const std::string &covered) {
  fd_owner d(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return;
  DIR *dp = fdopendir(dup(d.fd));
  if (!dp) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dp))
    if (std::strncmp(e->d_name, "kvtemp", 6) == 0) names.emplace_back(e->d_name);
  closedir(dp);
  for (const auto &n : names) recover_temp(d.fd, dir, n.c_str(), covered);
  if (!names.empty()) fsync_dir(dir);
}

// Writes the records into a new pending_ file, emptying the segment once they are on disk.
bool flush_leftover(const char *dir, staging_buffer_t *buf) {
  const size_t len = buf->next_offset - KV_STAGING_HDR_SIZE;
  std::string tmpl = std::string(dir) + "/kvtempXXXXXX";
  fd_owner f(mkostemp(tmpl.data(), O_CLOEXEC));
  if (f.fd < 0) return false;
  flock(f.fd, LOCK_EX);
  kv::staging::set_flush_mark(buf, tmpl.c_str());
  if (write_all(f.fd, buf->data, len) != static_cast<ssize_t>(len) || fdatasync(f.fd) != 0) {
    int err = errno;
    kv::staging::clear_flush_mark(buf, tmpl.c_str());
    unlink(tmpl.c_str());
    errno = err;
    return false;
  }
  std::memset(buf, 0, buf->next_offset);
  buf->next_offset = KV_STAGING_HDR_SIZE;
  fd_owner d(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const char *base = std::strrchr(tmpl.c_str(), '/') + 1;
  // On failure the records stay in the temporary file, which the next start recovers.
  if (d.fd < 0 || !rename_to_pending(d.fd, dir, base)) return true;
  fsync(d.fd);
  return true;
}

// Takes the semaphore at start-up, adopting a sound leftover one. -1 when none can be had.
int take_start_semaphore() {
  int id = kv::staging::open_trusted_semaphore();
  if (id == -1) return -1;
  int err = 0;
  if (wait_eventstore_semaphore(&err) != 0) {
    KV_LOG_UTIL(0, "cannot take the staging semaphore at start-up. errno = %d(%s)\n", err, strerror(err));
    return -1;
  }
  return id;
}

}  // namespace

namespace kv::staging {

int prepare_at_start(const char *dir) {
  if (take_start_semaphore() == -1) return -1;
  struct release_at_end {
    ~release_at_end() { post_until_done(); }
  } release;

  const int size = configured_size();
  key_t key = ftok(KV_STAGING_KEY_PATH, KV_STAGING_SHM_PROJ_ID);
  int id = shmget(key, 0, 0);
  if (id == -1) {
    recover_temps(dir, {});
    return create_staging_buffer();
  }
  struct shmid_ds ds {};
  attachment a;
  if (shmctl(id, IPC_STAT, &ds) == 0 && trusted_ipc(ds.shm_perm)) a.addr = kv::ipc::attach(id);
  auto *buf = static_cast<staging_buffer_t *>(a.addr);
  const size_t segsz = ds.shm_segsz;
  bool sound = false;
  if (buf && segsz >= KV_STAGING_HDR_SIZE && buf->next_offset >= KV_STAGING_HDR_SIZE && buf->next_offset <= segsz) {
    uint32_t count = 0;
    size_t len = buf->next_offset - KV_STAGING_HDR_SIZE;
    sound = whole_records(buf->data, len, &count) == len && count == buf->num_records;
  }
  if (!sound) {
    size_t dropped = 0;
    if (buf && segsz >= KV_STAGING_HDR_SIZE)
      dropped = buf->next_offset >= KV_STAGING_HDR_SIZE && buf->next_offset <= segsz ? buf->next_offset - KV_STAGING_HDR_SIZE
                                                                                  : segsz - KV_STAGING_HDR_SIZE;
    else if (!buf)
      dropped = segsz;
    KV_LOG_UTIL(0, "removing an unsound leftover staging segment (%zu bytes, header next_offset %u, %u records): "
                   "%zu bytes of records dropped\n",
                segsz, buf ? buf->next_offset : 0u, buf ? buf->num_records : 0u, dropped);
    recover_temps(dir, {});
    shmctl(id, IPC_RMID, nullptr);
    return create_staging_buffer();
  }
  const std::string covered = buf->num_records > 0 ? flush_mark_name(buf) : std::string();
  recover_temps(dir, covered);
  buf->last_flush_time = 0;
  if (buf->num_records > 0) {
    uint32_t records = buf->num_records;
    if (!flush_leftover(dir, buf)) {
      int err = errno;
      KV_LOG_UTIL(0, "cannot flush the %u records of the leftover staging segment. errno = %d(%s)\n", records, err,
                  strerror(err));
      if (segsz == static_cast<size_t>(size)) {
        KV_LOG_UTIL(0, "adopting the leftover staging segment with its records\n");
        return 0;
      }
      return -1;  // kept for the next start: a new size would drop them
    }
    KV_LOG_UTIL(0, "flushed %u records left in the staging segment by an earlier run\n", records);
  }
  if (size >= KV_STAGING_HDR_SIZE && segsz == static_cast<size_t>(size)) {
    KV_LOG_UTIL(0, "adopting the leftover staging segment\n");
    return 0;
  }
  shmctl(id, IPC_RMID, nullptr);
  return create_staging_buffer();
}

}  // namespace kv::staging
