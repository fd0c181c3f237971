// Peak resident memory of the running agent while bursts of 1,000 event files arrive in its
// folder, and how fast it drains them (each event through the entry routine into the database).
// Bursts: small realistic events; events with a 60 KiB property (near the value limit); and a
// hostile one of sparse 100 MB files, FIFOs and links, which must leave memory flat.
// The agent's resident memory after start-up is the baseline.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_process.hpp"

using namespace benchagent;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFolder = "/kalvor/.reporting";
const std::string kStaging = "/kalvor/.staging";
const std::string kDb = "/var/lib/kalvor-reporting-bench/burst.db";

long rows() {
  sqlite3 *db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(kDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

bool folder_empty() { return std::filesystem::is_empty(kFolder); }

void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string event(int burst, int i, const std::string &value) {
  return R"({"module":"sync","event":"burst)" + std::to_string(burst) + R"(","event_datetime":)" +
         std::to_string(1700000000 + i) + R"(,"properties":{"index":")" + std::to_string(i) + R"(","detail":")" +
         value + "\"}}";
}

// Files are made aside and renamed in, as a writer that never exposes half a file does.
void burst(pid_t pid, int number, const char *what, int files, long expect_rows,
           const std::function<void(const std::string &, int)> &make) {
  std::filesystem::create_directories(kStaging);
  for (int i = 0; i < files; ++i) make(kStaging + "/" + std::to_string(100000 + i), i);
  long before_rows = rows();
  long rss_before = field_kib(pid, "VmRSS:");
  write("/proc/" + std::to_string(pid) + "/clear_refs", "5");  // peak counted from here
  double cpu0 = cpu_seconds(pid, true);
  auto t0 = Clock::now();
  for (const auto &e : std::filesystem::directory_iterator(kStaging))
    std::filesystem::rename(e.path(), kFolder + "/" + e.path().filename().string());
  while (!folder_empty() && Clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds(pid, true) - cpu0;
  long stored = rows() - before_rows;
  long peak = field_kib(pid, "VmHWM:");
  std::printf("burst %d: %d %s\n", number, files, what);
  std::printf("  resident memory: %.1f MiB before, peak %.1f MiB during (+%.1f MiB)\n", rss_before / 1024.0,
              peak / 1024.0, (peak - rss_before) / 1024.0);
  std::printf("  drained in %.1f s (%.0f files/s, first poll up to 1 s after arrival); %ld events stored (expected %ld)\n",
              secs, files / secs, stored, expect_rows);
  std::printf("  CPU time with the commands it ran: %.2f s\n", cpu);
}

}  // namespace

int main() {
  std::filesystem::create_directories("/etc/kalvor");
  std::filesystem::create_directories(std::filesystem::path(kDb).parent_path());
  std::filesystem::remove(kDb);
  write("/etc/kalvor/reporting.yaml", "db:\n  events: " + kDb +
                                          "\nreport:\n  interval: 900\npoll:\n  services: []\n  interval: 1\n"
                                          "  ntp_threshold: 60\nlog:\n  level: Info\n");
  std::filesystem::create_directories(kFolder);
  pid_t pid = spawn_agent();
  if (pid < 0) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up done
  std::printf("agent, poll interval 1 s (load average %s)\n", load_average().c_str());

  burst(pid, 1, "small events (about 150 bytes)", 1000, 1000,
        [](const std::string &p, int i) { write(p, event(1, i, "volume full")); });
  const std::string large(60 * 1024, 'v');
  burst(pid, 2, "events with a 60 KiB property", 1000, 1000,
        [&](const std::string &p, int i) { write(p, event(2, i, large)); });
  burst(pid, 3, "hostile entries (sparse 100 MB files, FIFOs, links to /etc/shadow)", 999, 0,
        [](const std::string &p, int i) {
          if (i % 3 == 0) {
            std::ofstream(p).close();
            std::filesystem::resize_file(p, 100u << 20);
          } else if (i % 3 == 1) {
            ::mkfifo(p.c_str(), 0600);
          } else {
            std::filesystem::create_symlink("/etc/shadow", p);
          }
        });

  auto t0 = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("exit status after SIGTERM: %d, in %.2f s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::filesystem::remove(kDb);
  return 0;
}
