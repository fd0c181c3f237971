// Resident memory and CPU time of the agent left idle with its default configuration (no
// configuration file, nothing to report) for KV_IDLE_SECONDS (default 60) seconds.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "agent_process.hpp"

using namespace benchagent;

// Runs the agent as a child, samples its /proc counters after a settling pause and again after the
// idle period, and prints the differences. Both samples are taken before SIGTERM, while the
// process still has its /proc entries.
int main() {
  int seconds = std::getenv("KV_IDLE_SECONDS") ? std::atoi(std::getenv("KV_IDLE_SECONDS")) : 60;
  ::unlink("/etc/kalvor/reporting.yaml");
  pid_t pid = spawn_agent();
  if (pid < 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up done
  // CPU counters are running totals, so this baseline keeps start-up work out: 0.05 s here and
  // 0.11 s later give 0.06 s, 0.1% of a core over 60 s.
  double cpu_start = cpu_seconds(pid), all_start = cpu_seconds(pid, true);
  long rss_start = field_kib(pid, "VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds(pid) - cpu_start, all = cpu_seconds(pid, true) - all_start;
  // VmHWM is never reset here, so the peak includes start-up and can exceed both resident
  // readings.
  long rss = field_kib(pid, "VmRSS:"), hwm = field_kib(pid, "VmHWM:");
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("idle agent, default configuration, %d s (load average %s):\n", seconds, load_average().c_str());
  std::printf("  resident memory: %.1f MiB after start-up, %.1f MiB at the end, peak %.1f MiB\n", rss_start / 1024.0,
              rss / 1024.0, hwm / 1024.0);
  std::printf("  CPU time of the agent: %.2f s (%.3f%% of one core)\n", cpu, 100.0 * cpu / seconds);
  std::printf("  with the commands it ran (ntpq, common properties): %.2f s (%.3f%% of one core)\n", all,
              100.0 * all / seconds);
  // -1 means a signal ended the agent instead of a normal exit.
  std::printf("  exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
