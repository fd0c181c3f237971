// Resident memory and CPU time of the agent left idle with its default configuration (no
// configuration file, nothing to report) for KV_IDLE_SECONDS (default 60) seconds.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::string agent_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));                // bench/reporting
  return dir + "/../../reporting/reporting";
}

long field_kib(pid_t pid, const char *key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// Own CPU time, plus that of the commands it ran and waited for when `children`.
double cpu_seconds(pid_t pid, bool children = false) {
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

}  // namespace

int main() {
  int seconds = std::getenv("KV_IDLE_SECONDS") ? std::atoi(std::getenv("KV_IDLE_SECONDS")) : 60;
  ::unlink("/etc/kalvor/reporting.yaml");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string path = agent_path();
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) {
    std::perror("spawn reporting");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up done
  double cpu_start = cpu_seconds(pid), all_start = cpu_seconds(pid, true);
  long rss_start = field_kib(pid, "VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds(pid) - cpu_start, all = cpu_seconds(pid, true) - all_start;
  long rss = field_kib(pid, "VmRSS:"), hwm = field_kib(pid, "VmHWM:");
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("idle agent, default configuration, %d s:\n", seconds);
  std::printf("  resident memory: %.1f MiB after start-up, %.1f MiB at the end, peak %.1f MiB\n", rss_start / 1024.0,
              rss / 1024.0, hwm / 1024.0);
  std::printf("  CPU time of the agent: %.2f s (%.3f%% of one core)\n", cpu, 100.0 * cpu / seconds);
  std::printf("  with the commands it ran (ntpq, common properties): %.2f s (%.3f%% of one core)\n", all,
              100.0 * all / seconds);
  std::printf("  exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
