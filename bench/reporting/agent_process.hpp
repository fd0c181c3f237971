// The agent as a measured child process: where its binary is, how to start it, and its memory
// and CPU time as /proc shows them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace benchagent {

inline std::string agent_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));  // bench/reporting
  return dir + "/../../reporting/reporting";
}

// Starts the agent with its standard output discarded; -1 on failure.
inline pid_t spawn_agent() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string path = agent_path();
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::perror("spawn reporting");
    return -1;
  }
  return pid;
}

// A "VmRSS:"-style field of /proc/PID/status in KiB, -1 when absent.
inline long field_kib(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Own CPU time, plus that of the commands it ran and waited for when `children`.
inline double cpu_seconds(pid_t pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long ticks = 0;
  for (int i = 3; i <= 17 && rest >> f; ++i) {
    if (i == 14 || i == 15 || (children && (i == 16 || i == 17))) ticks += std::stoul(f);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace benchagent
