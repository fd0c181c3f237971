// kalvorctl status: what was observed (Snapshot), what it means (judge) and how it is shown.
// Observing lives in status_probe.cpp; judging and rendering here are pure, so the verdicts are
// tested without a daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvorctl {

struct Snapshot {
  // Daemon: the pid file and the process it names.
  bool pid_file = false;
  long pid = 0;
  bool pid_alive = false;  // a process named sweeper runs under that pid
  long uptime_s = -1;
  // Parameter block: key and value text per entry, empty when the block is missing.
  std::vector<std::pair<std::string, nlohmann::json>> params;
  bool params_present = false;
  // Staging buffer.
  bool staging_present = false;
  long staging_size = 0, staging_next = 0, staging_records = 0, staging_threshold = 0;
  // Permission map.
  bool map_semaphore = false;
  int live_table = -1;
  bool map_loaded = false;
  std::string map_name, map_version;
  long map_elements = -1, map_generation = -1;
  // Messenger and loader.
  bool messenger_socket = false;
  long messenger_pid = 0;  // a child of the daemon
  bool loader_pid_file = false;
  long loader_pid = 0;
  bool loader_alive = false;
  std::string last_load;  // "success", "failure" or "" when the log has no outcome
  // Event-store files waiting for the synchronisation service.
  std::string staging_dir;
  bool staging_dir_present = false;
  long pending_count = 0;
  long pending_oldest_age_s = -1;
  // Markers.
  bool sync_off = false;
  bool dirty = false;
  std::string dirty_reason;
  // Reporting agent.
  long agent_pid = 0;
};

enum class Severity { Ok, Warning, Unhealthy };

struct Finding {
  Severity severity;
  std::string text;
};

// Staging fill at which producers are about to stall, in percent of the write threshold.
constexpr long k_staging_full_pct = 90;

std::vector<Finding> judge(const Snapshot &s);
bool healthy(const std::vector<Finding> &f);

nlohmann::json to_json(const Snapshot &s, const std::vector<Finding> &f);
std::string to_text(const Snapshot &s, const std::vector<Finding> &f);

}  // namespace kalvorctl
