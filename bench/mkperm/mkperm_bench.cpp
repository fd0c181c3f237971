// mkperm_bench [elements] [mean entries per element] [runs, default 5]
//
// Generates a random permission pair (default 1,000,000 elements, about 3 entries each), then
// alternates, in child processes so that each has its own peak RSS:
//  - a parse-only pass: yajl over the data file with callbacks that do nothing, in the same
//    chunked reads as the builder;
//  - the build as the loader runs it: size pass, segment of the image size, data pass straight
//    into the segment, persisting the image, removal of the pair (given as fresh hard links).
//    The parent removes the segment afterwards: a map outlives the loader that built it.
// Prints the best time of each, their ratio, and peak RSS against the image size.
// Goals: build <= 1.3x parse-only; build peak RSS <= image size + 16 MB.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yajl/yajl_parse.h>

#include "kalvor_mkperm.h"
#include "permgen.hpp"

namespace {

int on_value(void *) { return 1; }
int on_bool(void *, int) { return 1; }
int on_text(void *, const unsigned char *, size_t) { return 1; }
int on_number(void *, const char *, size_t) { return 1; }

const yajl_callbacks k_empty = {on_value, on_bool, nullptr, nullptr, on_number, on_text,
                                on_value, on_text, on_value, on_value, on_value};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// In a child: the parse-only pass. Exit 0 on a clean parse.
int parse_only(const std::string &data) {
  int fd = open(data.c_str(), O_RDONLY);
  if (fd < 0) return 2;
  yajl_handle h = yajl_alloc(&k_empty, nullptr, nullptr);
  yajl_config(h, yajl_allow_comments, 1);
  static unsigned char buf[KALVOR_JSON_READ_CHUNK];
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return 3;
    if ((n == 0 ? yajl_complete_parse(h) : yajl_parse(h, buf, static_cast<size_t>(n))) != yajl_status_ok) {
      rc = 4;
      break;
    }
    if (n == 0) break;
  }
  yajl_free(h);
  close(fd);
  return rc;
}

// The build child tells the parent its segment's id here: the map outlives the loader that
// built it, so freeing it is the parent's work, outside the measured child.
int g_segment_pipe[2] = {-1, -1};

// In a child: the build as the loader runs it, into a private segment.
int build(const std::string &size, const std::string &data) {
  memsummary_t *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (get_permbe_shmsize(size.c_str(), data.c_str(), &ms) != SHM_MEMBE_OK) return 2;
  int id = shmget(IPC_PRIVATE, ms->memsize, IPC_CREAT | 0600);
  if (id < 0) return 3;
  if (write(g_segment_pipe[1], &id, sizeof id) != sizeof id) {
    shmctl(id, IPC_RMID, nullptr);
    return 3;
  }
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) return 3;
  ms->membuf = addr;
  int rc = init_permbe_shm(ms) == SHM_MEMBE_OK ? 0 : 4;
  free_permbe_summary(ms);
  return rc;
}

struct Run {
  double seconds = 0;  // CPU time of the child (user + system): steadier than wall time on a shared machine
  double sys = 0;      // the system part of it
  double wall = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// `name` becomes the child's command name, so that profilers can tell the two passes apart.
template <typename F>
Run in_child(const char *name, F fn) {
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name);
    _exit(fn());
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  Run r;
  r.wall = now_s() - t0;
  r.seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  kvgen::RandomSpec spec;
  spec.elements = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  spec.aces_per_element = argc > 2 ? std::atof(argv[2]) : 3.0;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  mkdir("/etc/kalvor", 0755);

  char tmpl[] = "/tmp/mkperm_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, size = dir + "/size.json", data = dir + "/data.json";
  const std::string size_link = dir + "/size.run", data_link = dir + "/data.run";
  kvgen::Totals t;
  std::string err;
  if (pipe(g_segment_pipe) != 0) return 1;
  if (!kvgen::write_random_pair(spec, size, data, {}, &t, &err)) {
    std::fprintf(stderr, "mkperm_bench: %s\n", err.c_str());
    return 1;
  }
  struct stat st {};
  stat(data.c_str(), &st);
  std::printf("pair: %llu elements, %llu entries, data file %.1f MiB, image %.1f MiB\n",
              static_cast<unsigned long long>(t.fselems), static_cast<unsigned long long>(t.aces),
              st.st_size / 1048576.0, t.image_size() / 1048576.0);

  Run best_parse, best_build;
  best_parse.seconds = best_build.seconds = 1e9;
  for (int i = 0; i < runs; ++i) {
    Run p = in_child("parse_only", [&] { return parse_only(data); });
    unlink(size_link.c_str());
    unlink(data_link.c_str());
    if (link(size.c_str(), size_link.c_str()) != 0 || link(data.c_str(), data_link.c_str()) != 0) return 1;
    Run b = in_child("build", [&] { return build(size_link, data_link); });
    int id = -1;
    if (read(g_segment_pipe[0], &id, sizeof id) == sizeof id) shmctl(id, IPC_RMID, nullptr);
    if (p.status != 0 || b.status != 0) {
      std::fprintf(stderr, "mkperm_bench: parse-only status %d, build status %d\n", p.status, b.status);
      return 1;
    }
    std::printf("run %d: parse-only %.3f s CPU (%.3f system) / %.3f s wall (peak RSS %.1f MiB), build %.3f s CPU "
                "(%.3f system) / %.3f s wall (peak RSS %.1f MiB)\n",
                i + 1, p.seconds, p.sys, p.wall, p.max_rss_kb / 1024.0, b.seconds, b.sys, b.wall,
                b.max_rss_kb / 1024.0);
    if (p.seconds < best_parse.seconds) best_parse = p;
    if (b.seconds < best_build.seconds) best_build = b;
  }
  double ratio = best_build.seconds / best_parse.seconds;
  double over_mb = (best_build.max_rss_kb * 1024.0 - static_cast<double>(t.image_size())) / (1024.0 * 1024.0);
  std::printf("best CPU time: parse-only %.3f s, build %.3f s, ratio %.2f (goal <= 1.30) %s\n", best_parse.seconds,
              best_build.seconds, ratio, ratio <= 1.3 ? "met" : "MISSED");
  std::printf("build peak RSS %.1f MiB = image + %.1f MiB (goal <= image + 16 MiB) %s\n",
              best_build.max_rss_kb / 1024.0, over_mb, over_mb <= 16 ? "met" : "MISSED");
  unlink(size.c_str());
  unlink(data.c_str());
  unlink(size_link.c_str());
  unlink(data_link.c_str());
  unlink(KALVOR_PERMBE_MAP_PATH);
  rmdir(dir.c_str());
  return 0;
}
