// mkperm_bench [elements[,elements...]] [mean entries per element] [runs, default 5]
//
// For each size (default 1,000,000 and 4,000,000 elements, about 3 entries each) generates a
// random permission pair, then alternates, in child processes so that each has its own peak RSS
// and its own CPU time:
//  - a parse-only pass: yajl over the data file with callbacks that do nothing, in the same
//    chunked reads as the builder;
//  - the build as the loader runs it, from fresh copies of the pair (the loader removes the pair
//    it read, and the files it reads are new ones, not the parse pass's): size pass, segment of
//    the image size, data pass straight into the segment, persisting the image, removal of the
//    pair, and finally detaching and removing the segment, so that freeing what was built is
//    counted where it was built.
//  - a floor: what the build has to spend besides its own callbacks, from another fresh copy of
//    the pair: pass 1, the segment zeroed and mapped as the builder does it, the parse-only pass,
//    the image up to its child-list section persisted (to a file of its own beside the map,
//    rewritten in place as the map is), removal of the pair, and freeing the segment. Its ratio to the parse-only
//    pass is as low as the build's ratio can go with these system costs.
// Prints wall and CPU time (user + system) of every run and the median of each, their ratio,
// the build's cost per element against the first size, and peak RSS against the image size.
// Goals: build <= 1.3x parse-only; build cost per element at every size within 10 % of the
// first; build peak RSS <= image size + 16 MB.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yajl/yajl_parse.h>

#include "kalvor_mkperm.h"
#include "kalvor_perm_map.h"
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

// The size pass, then a private segment of the image size as the loader makes one; 0 or the
// child's exit status for the step that failed.
int size_and_segment(const std::string &size, const std::string &data, memsummary_t **ms) {
  *ms = static_cast<memsummary_t *>(std::calloc(1, sizeof(memsummary_t)));
  if (get_permbe_shmsize(size.c_str(), data.c_str(), ms) != SHM_MEMBE_OK) return 2;
  int id = shmget(IPC_PRIVATE, (*ms)->memsize, IPC_CREAT | 0600);
  if (id < 0) return 3;
  void *addr = shmat(id, nullptr, 0);
  // Marked for removal at once: it goes with the last detach, even if the build fails.
  shmctl(id, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void *>(-1)) return 3;
  (*ms)->membuf = addr;
  return 0;
}

// In a child: the build as the loader runs it, into a private segment that it frees again.
int build(const std::string &size, const std::string &data) {
  memsummary_t *ms = nullptr;
  int rc = size_and_segment(size, data, &ms);
  if (rc != 0) return rc;
  void *addr = ms->membuf;
  rc = init_permbe_shm(ms) == SHM_MEMBE_OK ? 0 : 4;
  free_permbe_summary(ms);
  shmdt(addr);
  return rc;
}

// In a child: the build's fixed costs around a parse-only data pass (see the top).
int floor_pass(const std::string &size, const std::string &data, const std::string &image) {
  memsummary_t *ms = nullptr;
  int rc = size_and_segment(size, data, &ms);
  if (rc != 0) return rc;
  void *addr = ms->membuf;
  rc = init_shmbe(ms) == SHM_MEMBE_OK ? 0 : 4;
  if (rc == 0) rc = parse_only(data);
  const uint32_t lists_at = static_cast<const kalvor_be_header_t *>(addr)->list_offset;
  if (rc == 0 && persist_perm_map(image.c_str(), addr, lists_at) != SHM_MEMBE_OK) rc = 5;
  if (rc == 0 && (unlink(data.c_str()) != 0 || unlink(size.c_str()) != 0)) rc = 6;
  free_permbe_summary(ms);
  shmdt(addr);
  return rc;
}

// A real copy of src at dst (not a link: the loader reads files written for it).
bool copy_file(const std::string &src, const std::string &dst) {
  int in = open(src.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  static char buf[1 << 20];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  return close(out) == 0 && ok;
}

struct Run {
  double seconds = 0;  // CPU time of the child (user + system)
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


double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  unsigned long long elements = 0;
  double parse_cpu = 0, parse_wall = 0, build_cpu = 0, build_wall = 0, build_sys = 0, floor_cpu = 0;
  long build_rss_kb = 0;
  double image_mb = 0;
};

void load_average() {
  double l[3] = {0, 0, 0};
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = 0;
    std::fclose(f);
  }
  std::printf("load average %.2f %.2f %.2f\n", l[0], l[1], l[2]);
}

// One size: generate the pair, alternate parse-only and build `runs` times. False on failure.
bool measure(const std::string &dir, kvgen::RandomSpec spec, int runs, Figures *out) {
  const std::string size = dir + "/size.json", data = dir + "/data.json";
  const std::string size_copy = dir + "/size.run", data_copy = dir + "/data.run";
  const std::string floor_map = std::string(KALVOR_PERMBE_MAP_PATH) + ".floor";
  kvgen::Totals t;
  std::string err;
  if (!kvgen::write_random_pair(spec, size, data, {}, &t, &err)) {
    std::fprintf(stderr, "mkperm_bench: %s\n", err.c_str());
    return false;
  }
  struct stat st {};
  stat(data.c_str(), &st);
  std::printf("\npair: %llu elements, %llu entries, data file %.1f MiB, image %.1f MiB; ",
              static_cast<unsigned long long>(t.fselems), static_cast<unsigned long long>(t.aces),
              st.st_size / 1048576.0, t.image_size() / 1048576.0);
  load_average();
  std::vector<double> pc, pw, bc, bw, bs, fc;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    Run p = in_child("parse_only", [&] { return parse_only(data); });
    if (!copy_file(size, size_copy) || !copy_file(data, data_copy)) return false;
    Run b = in_child("build", [&] { return build(size_copy, data_copy); });
    if (!copy_file(size, size_copy) || !copy_file(data, data_copy)) return false;
    Run f = in_child("floor", [&] { return floor_pass(size_copy, data_copy, floor_map); });
    if (p.status != 0 || b.status != 0 || f.status != 0) {
      std::fprintf(stderr, "mkperm_bench: parse-only status %d, build status %d, floor status %d\n", p.status,
                   b.status, f.status);
      return false;
    }
    std::printf("run %d: parse-only %.3f s CPU (%.3f system) / %.3f s wall (peak RSS %.1f MiB), build %.3f s CPU "
                "(%.3f system) / %.3f s wall (peak RSS %.1f MiB), floor %.3f s CPU (%.3f system)\n",
                i + 1, p.seconds, p.sys, p.wall, p.max_rss_kb / 1024.0, b.seconds, b.sys, b.wall,
                b.max_rss_kb / 1024.0, f.seconds, f.sys);
    pc.push_back(p.seconds);
    pw.push_back(p.wall);
    bc.push_back(b.seconds);
    bw.push_back(b.wall);
    bs.push_back(b.sys);
    fc.push_back(f.seconds);
    rss = std::max(rss, b.max_rss_kb);
  }
  out->elements = t.fselems;
  out->parse_cpu = median(pc);
  out->parse_wall = median(pw);
  out->build_cpu = median(bc);
  out->build_wall = median(bw);
  out->build_sys = median(bs);
  out->floor_cpu = median(fc);
  out->build_rss_kb = rss;
  out->image_mb = t.image_size() / 1048576.0;
  unlink(size.c_str());
  unlink(data.c_str());
  unlink(size_copy.c_str());
  unlink(data_copy.c_str());
  unlink(floor_map.c_str());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<unsigned long long> sizes;
  for (const char *p = argc > 1 ? argv[1] : "1000000,4000000"; *p;) {
    char *end = nullptr;
    sizes.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) return 1;
  }
  kvgen::RandomSpec spec;
  spec.aces_per_element = argc > 2 && *argv[2] ? std::atof(argv[2]) : 3.0;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  mkdir("/etc/kalvor", 0755);

  char tmpl[] = "/tmp/mkperm_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::vector<Figures> all;
  for (unsigned long long n : sizes) {
    spec.elements = n;
    Figures f;
    if (!measure(dir, spec, runs, &f)) {
      rmdir(dir.c_str());
      return 1;
    }
    all.push_back(f);
  }
  unlink(KALVOR_PERMBE_MAP_PATH);
  rmdir(dir.c_str());

  if (all.empty()) return 2;  // no size given
  bool ratio_met = true, per_met = true, rss_met = true;
  std::printf("\nmedians of %d runs\n%12s %12s %12s %12s %12s %12s %10s %14s %12s %12s %12s\n", runs, "elements",
              "parse CPU s", "parse wall s", "build CPU s", "build wall s", "build sys s", "ratio CPU", "ns/elem CPU",
              "vs first", "floor CPU s", "floor ratio");
  for (const Figures &f : all) {
    double ratio = f.build_cpu / f.parse_cpu;
    double per = f.build_cpu / static_cast<double>(f.elements) * 1e9;
    double first = all.front().build_cpu / static_cast<double>(all.front().elements) * 1e9;
    // The ratio's goal is set at the first size; the larger ones show how it holds.
    if (&f == &all.front()) ratio_met = ratio <= 1.3;
    per_met = per_met && per <= first * 1.1;
    std::printf("%12llu %12.3f %12.3f %12.3f %12.3f %12.3f %9.3fx %14.1f %11.3fx %12.3f %11.3fx\n", f.elements,
                f.parse_cpu, f.parse_wall, f.build_cpu, f.build_wall, f.build_sys, ratio, per, per / first, f.floor_cpu,
                f.floor_cpu / f.parse_cpu);
  }
  for (const Figures &f : all) {
    double over_mb = f.build_rss_kb / 1024.0 - f.image_mb;
    rss_met = rss_met && over_mb <= 16;
    std::printf("%llu elements: build peak RSS %.1f MiB = image %c %.1f MiB\n", f.elements, f.build_rss_kb / 1024.0,
                over_mb < 0 ? '-' : '+', over_mb < 0 ? -over_mb : over_mb);
  }
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("goals: build <= 1.30x parse-only at %llu elements: %s; cost per element within 1.10x of the first "
              "size: %s; peak RSS <= image + 16 MiB: %s\n",
              all.front().elements, verdict(ratio_met), verdict(per_met), verdict(rss_met));
  load_average();
  return 0;
}
