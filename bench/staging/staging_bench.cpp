// Staging buffer costs against the floor of what they must do, measured in the same run:
//  - appending one small record vs the four system calls an append needs (lock, attach, detach,
//    unlock);
//  - flushing a full 16 MB buffer vs writing the same bytes to a file and fdatasync-ing it.
// Rounds alternate between candidate and baseline; medians are compared. Run in the sandbox.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kalvor_params.h"
#include "kalvor_staging.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// CPU time of this process: the machine is shared, and appends never wait for anything but the
// kernel's work on their behalf, so preemption by other load is left out.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void die(const char *what) {
  std::fprintf(stderr, "staging_bench: %s failed\n", what);
  std::exit(1);
}

void set_param(e_kalvor_global_index i, int v) { global_params[i].value.intval = v; }

void empty_dir(const std::string &dir) {
  std::string cmd = "find '" + dir + "' -mindepth 1 -delete";
  if (std::system(cmd.c_str()) != 0) die("cleaning the staging folder");
}

// One round of n appends of a 32-byte payload; seconds per append.
double append_round(int n) {
  staging_data_t *rec = alloc_staging_data(32);
  std::memset(rec->buffer, 'e', 32);
  rec->size = 32;
  double t0 = cpu_now();
  for (int i = 0; i < n; ++i)
    if (write_to_staging_buffer(rec) != 0) die("append");
  double s = (cpu_now() - t0) / n;
  std::free(rec);
  return s;
}

// append_round in a session process: a child acting for a user (uid 65534) that keeps root as its
// saved uid, as smbd's session processes do, with the library's role.
double session_round(int n) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    kv_staging_set_role(KV_STAGING_ROLE_LIBRARY);
    if (setresuid(65534, 65534, 0) != 0) _exit(1);
    double s = append_round(n);
    _exit(write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s) ? 0 : 1);
  }
  close(fds[1]);
  double s = 0;
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) die("session append");
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return s;
}

// The same number of lock/attach/detach/unlock sequences on the same objects; with `touch`, also
// writing to the two pages an append touches (header and record): the least any append that
// attaches the segment per operation can cost.
double syscall_round(int n, bool touch = false) {
  int sem = semget(ftok("/dev/null", KV_STAGING_SEM_PROJ_ID), 1, 0);
  int shm = shmget(ftok("/dev/null", KV_STAGING_SHM_PROJ_ID), 0, 0);
  if (sem < 0 || shm < 0) die("lookup");
  struct sembuf down = {0, -1, SEM_UNDO}, up = {0, 1, SEM_UNDO};
  double t0 = cpu_now();
  for (int i = 0; i < n; ++i) {
    if (semop(sem, &down, 1) != 0) die("semop");
    auto *p = static_cast<volatile unsigned char *>(shmat(shm, nullptr, 0));
    if (p == reinterpret_cast<void *>(-1)) die("shmat");
    if (touch) {
      p[8] = 0;
      p[16 + static_cast<size_t>(i) * 40] = 0;
    }
    shmdt(const_cast<unsigned char *>(p));
    if (semop(sem, &up, 1) != 0) die("semop");
  }
  return (cpu_now() - t0) / n;
}

// Fills the buffer with 4 KB records up to the threshold; bytes stored.
size_t fill() {
  staging_data_t *rec = alloc_staging_data(4088);
  std::memset(rec->buffer, 'f', 4088);
  rec->size = 4088;
  size_t bytes = 0;
  while (static_cast<int64_t>(KV_STAGING_HDR_SIZE + bytes + 4096 * 2) < get_write_thrsh()) {
    if (write_to_staging_buffer(rec) != 0) die("fill");
    bytes += 4096;
  }
  std::free(rec);
  return bytes;
}

double flush_round(const std::string &dir) {
  fill();
  auto t0 = clk::now();
  if (flush_staging_buffer(FB_CTX_SWPR) != 1) die("flush");
  double s = seconds_since(t0);
  empty_dir(dir);
  return s;
}

double write_round(const std::string &dir, const std::vector<char> &data) {
  std::string path = dir + "/baseline";
  auto t0 = clk::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) die("open");
  if (write_all(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write");
  if (fdatasync(fd) != 0) die("fdatasync");
  close(fd);
  double s = seconds_since(t0);
  unlink(path.c_str());
  return s;
}

}  // namespace

int main() {
  // Event files live on a disk in production: measure on one, not on the sandbox's tmpfs.
  char tmpl[] = "/var/tmp/kvbench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;

  if (create_config_buffer() != 0) die("create_config_buffer");
  constexpr int k_size = 16 << 20;
  set_param(PARAM_STAGING_BUFFER_SIZE, k_size);
  set_param(PARAM_FLUSH_FILL_THRESHOLD, 99);
  global_params[PARAM_STAGING_DIR].type = PARAM_VAL_TYPE_STRING;
  std::snprintf(global_params[PARAM_STAGING_DIR].value.strval, KALVOR_PARAM_VALUE_SIZE, "%s", dir.c_str());
  if (create_staging_buffer() != 0 || create_eventstore_staging_semaphore() != 1) die("staging buffer");

  // Appends: 100,000 per round stay far below the threshold; the buffer is emptied between rounds.
  constexpr int k_appends = 100000, k_rounds = 7;
  std::vector<double> app, sys, touch, session;
  syscall_round(k_appends / 10);  // warm-up
  append_round(k_appends / 10);
  flush_staging_buffer(FB_CTX_SWPR);
  for (int r = 0; r < k_rounds; ++r) {
    sys.push_back(syscall_round(k_appends));
    touch.push_back(syscall_round(k_appends, true));
    app.push_back(append_round(k_appends));
    flush_staging_buffer(FB_CTX_SWPR);
    session.push_back(session_round(k_appends));
    flush_staging_buffer(FB_CTX_SWPR);
    empty_dir(dir);
  }
  double a = median(app), s = median(sys);
  std::printf("append of one 32-byte record:            %8.3f us\n", a * 1e6);
  std::printf("semop + shmat + shmdt + semop:           %8.3f us\n", s * 1e6);
  std::printf("the same, writing header and record page: %7.3f us\n", median(touch) * 1e6);
  std::printf("append / four system calls:              %8.2fx (goal <= 1.5x)\n", a / s);
  std::printf("append / calls + two page writes:        %8.2fx\n", a / median(touch));
  std::printf("append from a session process (a user):  %8.3f us\n", median(session) * 1e6);
  std::printf("session append / four system calls:      %8.2fx\n", median(session) / s);

  // Flushes of a full buffer.
  size_t bytes = fill();
  flush_staging_buffer(FB_CTX_SWPR);
  empty_dir(dir);
  std::vector<char> data(bytes, 'f');
  std::vector<double> fl, wr;
  for (int r = 0; r < k_rounds; ++r) {
    wr.push_back(write_round(dir, data));
    fl.push_back(flush_round(dir));
  }
  double f = median(fl), w = median(wr);
  std::printf("flush of a full buffer (%5.1f MB):        %8.2f ms\n", bytes / 1048576.0, f * 1e3);
  std::printf("write + fdatasync of the same bytes:     %8.2f ms\n", w * 1e3);
  std::printf("flush / write + fdatasync:               %8.2fx (goal <= 1.2x)\n", f / w);

  destroy_eventstore_staging_buffer_semaphore();
  remove_staging_buffers();
  detach_config_buffer();
  remove_config_buffer();
  rmdir(dir.c_str());
  return 0;
}
