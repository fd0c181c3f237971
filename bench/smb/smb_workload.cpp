// smb_workload <port> <share> <folder> <user> <password> <files> [<phases>]
//
// One SMB client session (libsmbclient) that runs the small-file workload in <folder> of
// //127.0.0.1:<port>/<share>: create+write+close, stat, list, rename and delete of <files> files.
// <phases>, a comma-separated list of phase names run in its order (a name may repeat), runs only
// those: the profiler creates the files in one session and then watches a session that only
// stats and lists. Default: all five in order.
// With KV_WORKLOAD_WAIT set in the environment, the session is opened first (a status query of
// <folder>, timed as the phase "connect") and the phases start only after a line arrives on
// standard input: a profiler then attaches to the session's server process before anything it
// should see. When that line is the process id of the session's server process, every phase also
// reports the CPU time that process's main thread spent in it (/proc/PID/schedstat): the
// server's own cost, without the client's and the network's share of the wall time (smbd's
// helper threads, which carry out the data writes, are not counted).
// Prints one line per phase, "<phase> <seconds>" or "<phase> <seconds> <server CPU seconds>", and
// "total" in the same form (the sum of the phases, "connect" included in its seconds only). Exit
// status 0 when every operation succeeded, 1 on usage, 2 on the first failed operation (named on
// stderr).
#include <libsmbclient.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string g_user, g_password;

void auth(const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw, int pwlen) {
  std::snprintf(wg, wglen, "%s", "WORKGROUP");
  std::snprintf(un, unlen, "%s", g_user.c_str());
  std::snprintf(pw, pwlen, "%s", g_password.c_str());
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "smb_workload: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// CPU time of a process's main thread in seconds (its schedstat's first field, nanoseconds), or
// -1.
double cpu_of(int pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
  FILE *f = std::fopen(path, "r");
  if (!f) return -1;
  unsigned long long ns = 0;
  const int n = std::fscanf(f, "%llu", &ns);
  std::fclose(f);
  return n == 1 ? static_cast<double>(ns) / 1e9 : -1;
}

struct Timing {
  double wall = 0, cpu = -1;
};

// Runs one phase and prints its line; the server's CPU only when a process to watch is known.
Timing timed(const char *phase, int server_pid, const std::function<void()> &body) {
  const double c0 = cpu_of(server_pid);
  auto t0 = std::chrono::steady_clock::now();
  body();
  Timing t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double c1 = cpu_of(server_pid);
  if (c0 >= 0 && c1 >= 0) {
    t.cpu = c1 - c0;
    std::printf("%s %.6f %.6f\n", phase, t.wall, t.cpu);
  } else {
    std::printf("%s %.6f\n", phase, t.wall);
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: smb_workload <port> <share> <folder> <user> <password> <files> [<phases>]\n");
    return 1;
  }
  const int port = std::atoi(argv[1]);
  const std::string base = std::string("smb://127.0.0.1/") + argv[2] + "/" + argv[3];
  g_user = argv[4];
  g_password = argv[5];
  const int files = std::atoi(argv[6]);
  if (port <= 0 || port > 65535 || files <= 0) return 1;

  SMBCCTX *ctx = smbc_new_context();
  if (!ctx) fail("smbc_new_context");
  smbc_setPort(ctx, static_cast<uint16_t>(port));
  smbc_setFunctionAuthData(ctx, auth);
  smbc_setOptionProtocols(ctx, "SMB3", "SMB3");
  if (!smbc_init_context(ctx)) fail("smbc_init_context");
  smbc_set_context(ctx);

  auto name = [&](const char *stem, int i) { return base + "/" + stem + std::to_string(i) + ".txt"; };
  const std::string payload(512, 'k');
  std::map<std::string, std::function<void()>> phases;
  phases["create_write_close"] = [&] {
    for (int i = 0; i < files; ++i) {
      int fd = smbc_open(name("f", i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) fail("open " + name("f", i));
      if (smbc_write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
        fail("write " + name("f", i));
      if (smbc_close(fd) != 0) fail("close " + name("f", i));
    }
  };
  phases["stat"] = [&] {
    struct stat st;
    for (int i = 0; i < files; ++i)
      if (smbc_stat(name("f", i).c_str(), &st) != 0 || st.st_size != static_cast<off_t>(payload.size()))
        fail("stat " + name("f", i));
  };
  phases["list"] = [&] {
    int dh = smbc_opendir(base.c_str());
    if (dh < 0) fail("opendir " + base);
    int n = 0;
    while (struct smbc_dirent *e = smbc_readdir(dh))
      if (e->smbc_type == SMBC_FILE) ++n;
    smbc_closedir(dh);
    if (n != files) {
      errno = EPROTO;
      fail("list " + base + " gave " + std::to_string(n) + " files");
    }
  };
  phases["rename"] = [&] {
    for (int i = 0; i < files; ++i)
      if (smbc_rename(name("f", i).c_str(), name("r", i).c_str()) != 0) fail("rename " + name("f", i));
  };
  phases["delete"] = [&] {
    for (int i = 0; i < files; ++i)
      if (smbc_unlink(name("r", i).c_str()) != 0) fail("unlink " + name("r", i));
  };
  double total = 0, total_cpu = 0;
  bool have_cpu = false;
  int server_pid = 0;
  if (std::getenv("KV_WORKLOAD_WAIT")) {
    struct stat st;
    total += timed("connect", 0, [&] {
      if (smbc_stat(base.c_str(), &st) != 0) fail("stat " + base);
    }).wall;
    std::printf("connected\n");
    std::fflush(stdout);
    char line[32];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    server_pid = std::atoi(line);
    have_cpu = cpu_of(server_pid) >= 0;
  }
  std::stringstream order(argc == 8 ? argv[7] : "create_write_close,stat,list,rename,delete");
  for (std::string phase; std::getline(order, phase, ',');) {
    auto it = phases.find(phase);
    if (it == phases.end()) {
      std::fprintf(stderr, "smb_workload: unknown phase %s\n", phase.c_str());
      return 1;
    }
    const Timing t = timed(phase.c_str(), server_pid, it->second);
    total += t.wall;
    total_cpu += t.cpu;
    have_cpu = have_cpu && t.cpu >= 0;
  }
  if (have_cpu)
    std::printf("total %.6f %.6f\n", total, total_cpu);
  else
    std::printf("total %.6f\n", total);
  smbc_free_context(ctx, 1);
  return 0;
}
