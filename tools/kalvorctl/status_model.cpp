/*
 * Turns a Snapshot into findings and renders both as JSON or text. judge runs first; its list then
 * goes to healthy for the verdict and to to_json or to_text for display, so the output and the
 * exit status rest on the same findings. Nothing here touches the system. Snapshot defaults such
 * as -1, 0 and empty strings mean "not observed", and both the rules and the renderers depend on
 * them.
 */
#include "status_model.hpp"

#include <sstream>

#include "tool_log.hpp"

namespace kalvorctl {

using nlohmann::json;

namespace {

// Percentage of the room between the 16-byte header and the flush threshold that is in use. With a
// threshold of 8016 and a next offset of 4016 it is 4000 * 100 / 8000 = 50. A threshold of 16 or
// less gives 100 instead of dividing by zero or a negative room, and an offset past the threshold
// gives more than 100.
long staging_fill_pct(const Snapshot &s) {
  const long room = s.staging_threshold - 16;
  if (room <= 0) return 100;
  return (s.staging_next - 16) * 100 / room;
}

// Once a larger unit applies, the smaller ones are printed even when zero: 90061 gives "1d 1h 1min
// 1s" and 86400 gives "1d 0h 0min 0s". A negative value means the time is unknown.
std::string duration(long s) {
  if (s < 0) return "?";
  std::ostringstream o;
  if (s >= 86400) o << s / 86400 << "d ";
  if (s >= 3600) o << (s % 86400) / 3600 << "h ";
  if (s >= 60) o << (s % 3600) / 60 << "min ";
  o << s % 60 << "s";
  return o.str();
}

const char *severity_name(Severity v) {
  return v == Severity::Ok ? "ok" : v == Severity::Warning ? "warning" : "unhealthy";
}

}  // namespace

// Findings keep the order of the checks, which is also the order shown. Within an else-if chain
// only the first matching cause is reported, so one fault does not appear twice.
std::vector<Finding> judge(const Snapshot &s) {
  std::vector<Finding> f;
  auto bad = [&](std::string t) { f.push_back({Severity::Unhealthy, std::move(t)}); };
  auto warn = [&](std::string t) { f.push_back({Severity::Warning, std::move(t)}); };
  if (!s.pid_file) bad("sweeper is not running (no pid file)");
  else if (!s.pid_alive) bad("stale pid file: no sweeper runs as pid " + std::to_string(s.pid));
  if (!s.params_present) bad("parameter block missing");
  if (!s.staging_present) {
    bad("staging buffer missing: events cannot be recorded");
  } else if (s.staging_next < 16 || s.staging_next > s.staging_size) {
    // The range check comes before the fill check, so a percentage is never reported from an
    // offset outside the segment.
    bad("staging buffer header corrupt");
  } else if (staging_fill_pct(s) >= k_staging_full_pct) {
    bad("staging buffer " + std::to_string(staging_fill_pct(s)) + "% of its flush threshold: producers stall");
  }
  // A missing semaphore set is held against a running sweeper only; without one, the pid findings
  // above already tell the cause.
  if (s.pid_alive && !s.map_semaphore) bad("permission map semaphore missing");
  else if (s.map_semaphore && !s.map_loaded) warn("no permission map loaded yet");
  // map_elements stays -1 when the map counts as loaded but its table could not be reached.
  if (s.map_loaded && s.map_elements < 0) bad("live permission table " + std::to_string(s.live_table) + " missing");
  if (s.pid_alive && (!s.messenger_socket || s.messenger_pid == 0))
    bad("messenger not listening: permission map updates are not received");
  // A missing loader pid file just means that no load is under way, so it yields no finding.
  if (s.loader_pid_file && !s.loader_alive) warn("stale loader pid file");
  if (s.last_load == "failure") warn("last permission map load failed");
  if (!s.staging_dir.empty() && !s.staging_dir_present)
    bad("staging directory " + common_utils::printable(s.staging_dir) + " missing");
  if (s.sync_off) bad("sync.off present: synchronisation is switched off");
  if (s.dirty) warn("event database rescan requested (dirty marker)");
  if (s.agent_pid == 0) warn("reporting agent not running");
  return f;
}

// Warnings do not count, and an empty list is healthy.
bool healthy(const std::vector<Finding> &f) {
  for (const Finding &x : f)
    if (x.severity == Severity::Unhealthy) return false;
  return true;
}

// Values that were not observed become null rather than a default, so a reader can tell "no
// buffer" from "empty buffer".
json to_json(const Snapshot &s, const std::vector<Finding> &f) {
  // Arguments are evaluated before opt runs, so staging_fill_pct is called even without a buffer
  // and must cope with a zero threshold.
  auto opt = [](bool present, json v) { return present ? v : json(nullptr); };
  json params = json::object();
  for (const auto &[k, v] : s.params) params[k] = v;
  json findings = json::array();
  for (const Finding &x : f) findings.push_back({{"severity", severity_name(x.severity)}, {"text", x.text}});
  // An inner list made up of pairs that start with a string becomes a JSON object; an entry that
  // breaks this pattern would turn its list into an array.
  return {
      {"healthy", healthy(f)},
      {"daemon", {{"pid", opt(s.pid_file, s.pid)}, {"running", s.pid_alive}, {"uptime_s", opt(s.pid_alive, s.uptime_s)}}},
      {"parameters", opt(s.params_present, params)},
      {"staging_buffer",
       opt(s.staging_present, json{{"size", s.staging_size},
                                   {"next_offset", s.staging_next},
                                   {"records", s.staging_records},
                                   {"threshold", s.staging_threshold},
                                   {"fill_pct_of_threshold", staging_fill_pct(s)}})},
      {"permission_map",
       {{"loaded", s.map_loaded},
        {"live_table", opt(s.map_semaphore, s.live_table)},
        {"name", opt(s.map_elements >= 0, s.map_name)},
        {"version", opt(s.map_elements >= 0, s.map_version)},
        {"generation", opt(s.map_elements >= 0, s.map_generation)},
        {"elements", opt(s.map_elements >= 0, s.map_elements)},
        {"last_load", s.last_load.empty() ? json(nullptr) : json(s.last_load)}}},
      {"messenger", {{"socket", s.messenger_socket}, {"pid", opt(s.messenger_pid != 0, s.messenger_pid)}}},
      {"loader", {{"running", s.loader_alive}, {"pid", opt(s.loader_pid_file, s.loader_pid)}}},
      {"pending_files",
       {{"dir", s.staging_dir}, {"count", s.pending_count}, {"oldest_age_s", opt(s.pending_count > 0, s.pending_oldest_age_s)}}},
      {"markers", {{"sync_off", s.sync_off}, {"dirty", s.dirty}, {"dirty_reason", opt(s.dirty, s.dirty_reason)}}},
      {"agent", {{"running", s.agent_pid != 0}, {"pid", opt(s.agent_pid != 0, s.agent_pid)}}},
      {"findings", findings}};
}

// Strings that come from shared memory or files pass through printable before they reach the
// terminal.
std::string to_text(const Snapshot &s, const std::vector<Finding> &f) {
  std::ostringstream o;
  o << "kalvor status: " << (healthy(f) ? "healthy" : "UNHEALTHY") << "\n\n";
  o << "sweeper      ";
  if (s.pid_alive) o << "running, pid " << s.pid << ", up " << duration(s.uptime_s) << "\n";
  else if (s.pid_file) o << "NOT running (stale pid file, pid " << s.pid << ")\n";
  else o << "NOT running\n";
  o << "messenger    " << (s.messenger_pid ? "running, pid " + std::to_string(s.messenger_pid) : std::string("not running"))
    << ", socket " << (s.messenger_socket ? "present" : "missing") << "\n";
  o << "loader       " << (s.loader_alive ? "loading, pid " + std::to_string(s.loader_pid) : std::string("idle"))
    << ", last load " << (s.last_load.empty() ? "unknown" : s.last_load) << "\n";
  o << "perm map     ";
  // map_elements at 0 or above is the sign that the table header was read; name, version and
  // generation have meaning only then.
  if (s.map_elements >= 0)
    o << "\"" << common_utils::printable(s.map_name) << "\" version \"" << common_utils::printable(s.map_version)
      << "\", " << s.map_elements << " elements, generation "
      << s.map_generation << ", live table " << s.live_table << "\n";
  else o << (s.map_semaphore ? "none loaded" : "no semaphore set") << "\n";
  o << "staging      ";
  if (s.staging_present)
    o << s.staging_records << " records, " << s.staging_next << " of " << s.staging_size << " bytes ("
      << staging_fill_pct(s) << "% of the flush threshold " << s.staging_threshold << ")\n";
  else o << "missing\n";
  o << "pending      " << s.pending_count << " files in " << (s.staging_dir.empty() ? "?" : common_utils::printable(s.staging_dir));
  if (s.pending_count > 0) o << ", oldest " << duration(s.pending_oldest_age_s);
  o << "\n";
  o << "markers      sync.off " << (s.sync_off ? "PRESENT" : "absent") << ", dirty "
    << (s.dirty ? "present (" + common_utils::printable(s.dirty_reason) + ")" : std::string("absent")) << "\n";
  o << "agent        " << (s.agent_pid ? "running, pid " + std::to_string(s.agent_pid) : std::string("not running")) << "\n";
  if (s.params_present) {
    o << "\nparameters\n";
    // Strings are shown without JSON quotes; other values use their JSON form, such as true or 42.
    for (const auto &[k, v] : s.params)
      o << "  " << k << " = " << (v.is_string() ? common_utils::printable(v.get<std::string>()) : v.dump()) << "\n";
  }
  if (!f.empty()) {
    o << "\n";
    for (const Finding &x : f) o << (x.severity == Severity::Unhealthy ? "UNHEALTHY  " : "warning    ") << x.text << "\n";
  }
  return o.str();
}

}  // namespace kalvorctl
