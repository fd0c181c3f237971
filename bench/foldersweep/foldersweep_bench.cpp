// foldersweep's listing run (every question answered "no") over a tree of 200,000 folders with
// decomposed (NFD) names, against `find -type d` of the same tree in the same run. The
// selection is given in composed form (NFC) and names a folder below every leaf but one per
// parent, so the walk opens nearly every folder, as find does, and lists 2,000 of them.
// Runs in scripts/sandbox.sh --net: the tree lives on the sandbox's /kalvor tmpfs and a small
// synchronisation service answers on the sandbox's own 127.0.0.1:8806.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "data_tree.hpp"
#include "selection.hpp"
#include "test_env.hpp"

namespace {

constexpr int kA = 20, kB = 100, kC = 100;  // 200,000 leaves below 2,020 inner folders
const std::string kNfdE = "e\xCC\x81", kNfcE = "\xC3\xA9";

std::string name(const char *stem, int i, const std::string &e) { return std::string(stem) + e + "_" + std::to_string(i); }

std::string selection_json() {
  std::string out = "[";
  for (int a = 0; a < kA; ++a)
    for (int b = 0; b < kB; ++b)
      for (int c = 1; c < kC; ++c) {  // c = 0 of every parent is left unselected: it is listed
        if (out.size() > 1) out += ",";
        out += "\"/Shared/" + name("Proj", a, kNfcE) + "/" + name("D", b, kNfcE) + "/" + name("CAF", c, "\xC3\x89") + "/kept\"";
      }
  return out + "]";
}

void build_tree() {
  std::string shared = "/kalvor/Shared";
  ::mkdir(shared.c_str(), 0755);
  ::mkdir("/kalvor/Private", 0755);
  ::mkdir("/kalvor/.conf", 0755);
  for (int a = 0; a < kA; ++a) {
    std::string pa = shared + "/" + name("Proj", a, kNfdE);
    ::mkdir(pa.c_str(), 0755);
    for (int b = 0; b < kB; ++b) {
      std::string pb = pa + "/" + name("D", b, kNfdE);
      ::mkdir(pb.c_str(), 0755);
      int fd = ::open(pb.c_str(), O_RDONLY | O_DIRECTORY);
      for (int c = 0; c < kC; ++c) ::mkdirat(fd, name("Caf", c, kNfdE).c_str(), 0755);
      ::close(fd);
    }
  }
}

// The synchronisation service: one answer per connection.
void serve(int listener, const std::string *folders) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string body = req.rfind("GET /get_sync_folders ", 0) == 0 ? *folders
                       : req.rfind("GET /do_get_sync_status ", 0) == 0 ? "{\"sync_type\": \"auto\"}" : "{}";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t done = 0; done < reply.size();) {
      ssize_t n = ::write(c, reply.data() + done, reply.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

// Wall time of one run; standard input `input`, standard output to `out`.
double timed(const std::vector<std::string> &argv, const std::string &input, const char *out) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (::write(in[1], input.data(), input.size()) < 0) std::perror("write");
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed (%d)\n", argv[0].c_str(), status);
  return s;
}

size_t count_lines(const char *path) {
  std::string text = kvtest::read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main() {
  if (!kvtest::in_sandbox()) {
    std::fprintf(stderr, "run inside scripts/sandbox.sh --net\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  build_tree();
  const std::string folders = selection_json();
  std::printf("tree: %d folders with NFD names built in %.1f s; selection: %zu bytes of JSON\n", kA * kB * kC + kA * kB + kA,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), folders.size());

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8806);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("127.0.0.1:8806");
    return 1;
  }
  std::thread(serve, listener, &folders).detach();

  const std::vector<std::string> sweep{KV_FOLDERSWEEP}, find{"/usr/bin/find", "/kalvor", "-type", "d"};
  const char *sweep_out = "/run/foldersweep.out", *find_out = "/run/find.out";
  timed(sweep, "no\nno\n", sweep_out);  // warm-up; its output is checked once
  timed(find, "", find_out);
  size_t listed = count_lines(sweep_out);
  std::printf("foldersweep printed %zu lines (2,000 listed folders expected among them); find printed %zu\n", listed,
              count_lines(find_out));

  std::vector<double> s, f;
  for (int i = 0; i < 5; ++i) {
    s.push_back(timed(sweep, "no\nno\n", sweep_out));
    f.push_back(timed(find, "", find_out));
  }
  std::sort(s.begin(), s.end());
  std::sort(f.begin(), f.end());
  std::printf("foldersweep (listing, answers no): best %.3f s, median %.3f s\n", s[0], s[2]);
  std::printf("find -type d:                      best %.3f s, median %.3f s\n", f[0], f[2]);
  std::printf("ratio best/best %.2f, median/median %.2f (goal <= 1.5)\n", s[0] / f[0], s[2] / f[2]);

  // Where the run's time goes, in this process: the selection, then the walk alone.
  auto c0 = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  for (size_t p = folders.find('"'); p != std::string::npos; p = folders.find('"', folders.find('"', p + 1) + 1)) {
    paths.push_back(folders.substr(p + 1, folders.find('"', p + 1) - p - 1));
  }
  foldersweep::Selection selection(paths);
  auto c1 = std::chrono::steady_clock::now();
  foldersweep::DataTree tree("/kalvor");
  auto found = tree.find_folders_to_remove(selection);
  auto c2 = std::chrono::steady_clock::now();
  std::printf("in process: selection of %zu paths %.3f s, walk %.3f s (%zu listed)\n", paths.size(),
              std::chrono::duration<double>(c1 - c0).count(), std::chrono::duration<double>(c2 - c1).count(), found.size());
  return 0;
}
