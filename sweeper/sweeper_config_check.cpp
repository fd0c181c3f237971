/*
 * Splits the start-up check in two: one function reads the parameter block and the file system
 * into plain facts, the other judges those facts without touching either. The parameters must be
 * loaded before the facts are gathered. Size, staging directory, pattern file and socket path are
 * judged independently, so one start reports each refused setting.
 */
#include "sweeper_config_check.h"

#include <sys/stat.h>

#include "kalvor_params.h"
#include "kalvor_staging.h"

namespace kv::sweeper {

namespace {

// stat follows symbolic links, so a link to a directory counts; a path that stat cannot reach
// gives false.
bool is_dir(const std::string &path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The write threshold as the producers compute it.
long long threshold(long long size, long long pct) { return pct < 100 ? size * pct / 100 : size * 80 / 100; }

}  // namespace

std::vector<std::string> config_problems(const ConfigFacts &f) {
  std::vector<std::string> out;
  const long long smallest_record = KV_STAGING_HDR_SIZE + KV_STAGING_REC_HDR_SIZE + 1;
  const std::string size_key = "SWEEPER:staging buffer size = " + std::to_string(f.staging_buffer_size) + ": ";
  // A size of 1000 gives a threshold of 500 at 50 percent and 800 at 100 or more, and it must
  // exceed smallest_record. A percentage of 0 or less is refused too.
  if (f.staging_buffer_size > k_max_staging_buffer)
    out.push_back(size_key + "larger than " + std::to_string(k_max_staging_buffer) + " bytes");
  else if (f.staging_buffer_size < 0 || threshold(f.staging_buffer_size, f.fill_threshold_pct) <= smallest_record)
    out.push_back(size_key + "cannot hold one record under the write threshold (" +
                  "\"SWEEPER:flush fill threshold pct\" = " + std::to_string(f.fill_threshold_pct) + ")");
  if (f.staging_dir.size() > k_max_staging_dir)
    out.push_back("SWEEPER:staging dir: longer than " + std::to_string(k_max_staging_dir) +
                  " bytes, event-store names would not fit");
  if (f.pattern_file_is_dir) out.push_back("VFS:exception pattern file = " + f.pattern_file + ": a directory");
  if (f.socket_path_is_dir) out.push_back("MESSENGER:socket path = " + f.socket_path + ": a directory");
  return out;
}

ConfigFacts current_config_facts() {
  ConfigFacts f;
  f.staging_buffer_size = kv_param_int(PARAM_STAGING_BUFFER_SIZE);
  f.fill_threshold_pct = kv_param_int(PARAM_FLUSH_FILL_THRESHOLD);
  f.staging_dir = kv_param_str(PARAM_STAGING_DIR);
  f.pattern_file = kv_param_str(PARAM_REGEX_FILE_NAME);
  f.pattern_file_is_dir = is_dir(f.pattern_file);
  f.socket_path = kv_param_str(PARAM_SOCKET_PATH);
  f.socket_path_is_dir = is_dir(f.socket_path);
  return f;
}

}  // namespace kv::sweeper
