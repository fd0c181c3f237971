// smb_workload <port> <share> <folder> <user> <password> <files> [<phases>]
//
// One SMB client session (libsmbclient) that runs the small-file workload in <folder> of
// //127.0.0.1:<port>/<share>: create+write+close, stat, list, rename and delete of <files> files.
// <phases>, a comma-separated list of phase names run in its order (a name may repeat), runs only
// those: the profiler creates the files in one session and then watches a session that only
// stats and lists. Default: all five in order.
// With KV_WORKLOAD_WAIT set in the environment, the session is opened first (a status query of
// <folder>) and the phases start only after a line arrives on standard input: a profiler then
// attaches to the session's server process before anything it should see.
// Prints one line per phase, "<phase> <seconds>", and "total <seconds>". Exit status 0 when every
// operation succeeded, 1 on usage, 2 on the first failed operation (named on stderr).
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

double timed(const char *phase, const std::function<void()> &body) {
  auto t0 = std::chrono::steady_clock::now();
  body();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s %.6f\n", phase, s);
  return s;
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
  if (std::getenv("KV_WORKLOAD_WAIT")) {
    struct stat st;
    if (smbc_stat(base.c_str(), &st) != 0) fail("stat " + base);
    std::printf("connected\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
  }
  double total = 0;
  std::stringstream order(argc == 8 ? argv[7] : "create_write_close,stat,list,rename,delete");
  for (std::string phase; std::getline(order, phase, ',');) {
    auto it = phases.find(phase);
    if (it == phases.end()) {
      std::fprintf(stderr, "smb_workload: unknown phase %s\n", phase.c_str());
      return 1;
    }
    total += timed(phase.c_str(), it->second);
  }
  std::printf("total %.6f\n", total);
  smbc_free_context(ctx, 1);
  return 0;
}
