// Settings that can never work, found before the daemon creates anything.
#pragma once

#include <string>
#include <vector>

namespace kv::sweeper {

// What the check needs to know of the settings and of the file system.
struct ConfigFacts {
  long long staging_buffer_size = -1;  // "SWEEPER:staging buffer size"
  long long fill_threshold_pct = -1;   // "SWEEPER:flush fill threshold pct"
  std::string staging_dir;             // "SWEEPER:staging dir"
  std::string pattern_file;            // "VFS:exception pattern file"
  bool pattern_file_is_dir = false;
  std::string socket_path;             // "MESSENGER:socket path"
  bool socket_path_is_dir = false;
};

// Largest staging buffer accepted: it is zeroed at start and written out whole by one flush.
constexpr long long k_max_staging_buffer = 1LL << 30;
// Longest staging directory whose event-store names ("/pending_<pid>_<seconds>.<usec>", at most
// 35 more bytes) still fit the 256-byte name buffer.
constexpr size_t k_max_staging_dir = 220;

// One line per refused setting, each naming its key; empty when everything can work.
std::vector<std::string> config_problems(const ConfigFacts &f);

// The facts of the running daemon's parameter block and file system.
ConfigFacts current_config_facts();

}  // namespace kv::sweeper
