/*
 * Wraps POSIX calls and streams for tests: files, scratch folders, child processes and a listing
 * of shared segments. Both process runners fork, redirect, exec and wait, but run merges the
 * child's two streams through one pipe, while run_split sends them to two files and loads those
 * with read_file. Failures to write a file or create a scratch folder throw; run returns -1 when
 * it cannot start a child.
 */
#include "test_env.hpp"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

static std::string env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return v && *v ? v : fallback;
}

std::string source_dir() { return env_or("KV_SOURCE_DIR", "."); }
std::string binary_dir() { return env_or("KV_BINARY_DIR", "."); }

bool in_sandbox() {
  // The sandbox's /kalvor is a tmpfs of its own; the host only has an empty folder.
  struct stat kalvor{}, root{};
  if (stat("/kalvor", &kalvor) != 0 || stat("/", &root) != 0) return false;
  // A separate mount has its own device number; a plain folder on the root file system shares that
  // of "/".
  return kalvor.st_dev != root.st_dev;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// open applies the mode only when it creates the file, and less the umask; the closing fchmod sets
// it exactly, on existing files too.
void write_file(const std::string &path, const std::string &data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t off = 0;
  // write may take fewer bytes than asked, so each round goes on from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

bool exists(const std::string &path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symlink exists.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this string then holds the real name.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/kvtest.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures here instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int run(const std::vector<std::string> &argv, std::string *out) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // in write and never exit. Reading ends once every holder of the write end has closed it.
  std::string buf;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], chunk, sizeof chunk)) > 0) buf.append(chunk, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = buf;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<ShmSegment> shm_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // column names
  std::vector<ShmSegment> out;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    ShmSegment s;
    long perms = 0, cpid = 0, lpid = 0;
    ss >> s.key >> s.id >> perms >> s.size >> cpid >> lpid >> s.nattch;
    // A line that does not parse in full is dropped.
    if (ss) out.push_back(s);
  }
  return out;
}

SplitResult run_split(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                      const std::string &dir) {
  // With files the child never blocks on output nobody is reading. The names are fixed, so two
  // runs at once need different folders.
  std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(argv0.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  SplitResult r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}

}  // namespace kvtest
