// idmapper: maps local users of one or more appliances to cloud users in bulk through each
// appliance's web interface, optionally resets their permissions, and writes the mappings that
// failed into a file of the input's own XML form for a second run. Everything it writes goes
// into the current directory.
#include <ctime>

#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "crypto_settings.hpp"
#include "entries.hpp"
#include "tool_log.hpp"
#include "web_interface.hpp"

using namespace idmapper;
using common_utils::printable;

namespace {

const char *kHelpFooter = R"(Excel column headers (first row of the active sheet, any case):
  IP, LOCAL_NAME, CLOUD_NAME (required); USER, PASSWORD, RESETPERMS (optional)
Only .xlsx workbooks are accepted (not the legacy .xls format).

Output files, in the current directory:
  idmapper_YYYYMMDD_HHMMSS.log         the log of the run
  failed_mapping_YYYYMMDD_HHMMSS.xml   the failed entries (only when some failed); re-run with it

Examples:
  idmapper mappings.xml
  idmapper mappings.xlsx --log-level warn
  idmapper failed_mapping_20260407_120000.xml -d)";

std::string start_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// The debug flag wins over the name. Names other than the three tested, "info" among them, fall
// through to info.
spdlog::level::level_enum level_of(bool debug, const std::string &name) {
  if (debug || name == "debug") return spdlog::level::debug;
  if (name == "warn") return spdlog::level::warn;
  if (name == "error") return spdlog::level::err;
  return spdlog::level::info;
}

// The service account's password, read only when an entry needs it; empty when unavailable
// (the error is logged once and those entries fail).
class DefaultPassword {
 public:
  const std::string &get() {
    if (!tried_) {
      // Set before the read, so an attempt that throws still counts as the one attempt and later
      // calls return the empty value_ without trying again.
      tried_ = true;
      try {
        value_ = secure_storage::service_account_default_password();
      } catch (const std::exception &e) {
        spdlog::error("Cannot read the service account's default password: {}", printable(e.what()));
      }
    }
    return value_;
  }

 private:
  bool tried_ = false;
  std::string value_;
};

// Gives false without contacting the appliance when the entry has no password and no default can
// be had. The default is asked for only when the entry's own password is empty, so a list that
// carries all its passwords never touches the stored one.
bool map_entry(const Entry &e, DefaultPassword &default_password) {
  if (e.password.empty() && default_password.get().empty()) return false;
  WebInterface web(e.ip, e.username, e.password, e.password.empty() ? default_password.get() : "");
  return web.map_user(e.lname, e.cname);
}

void run(const std::string &input, const std::string &stamp) {
  const std::string log_file = "idmapper_" + stamp + ".log";
  spdlog::info("Log file: {}", log_file);
  std::vector<Entry> entries = read_entries(input);
  // read_entries() has already logged why a file gave nothing, so an empty list simply ends the
  // run here.
  if (entries.empty()) {
    spdlog::info("No valid entries to process. Exiting.");
    return;
  }
  spdlog::info("Loaded {} user mapping(s) from '{}'", entries.size(), printable(input));
  // Taken from all entries, not just those mapped successfully, so a requested permission reset
  // does not depend on how the mappings of that appliance went.
  std::vector<Appliance> appliances = appliances_of(entries);

  DefaultPassword default_password;
  std::vector<Entry> failed;
  // Entries are handled one at a time in input order, and a failure only adds the entry to the
  // failed list, so one bad mapping does not stop the rest.
  for (const Entry &e : entries) {
    spdlog::info("Processing: DV={} LOCAL={} CLOUD={}", printable(e.ip), printable(e.lname), printable(e.cname));
    if (map_entry(e, default_password)) {
      spdlog::info("SUCCESS: Mapped '{}' -> '{}' on DV {}", printable(e.lname), printable(e.cname), printable(e.ip));
    } else {
      spdlog::error("FAILED:  Could not map '{}' -> '{}' on DV {}", printable(e.lname), printable(e.cname), printable(e.ip));
      failed.push_back(e);
    }
  }

  // Resets wait until the mappings have all been tried and go out at most once per address,
  // however many entries share it. An empty rstperm means no reset was asked for.
  for (const Appliance &a : appliances) {
    if (a.rstperm.empty()) continue;
    if (a.password.empty() && default_password.get().empty()) continue;
    WebInterface(a.ip, a.username, a.password, a.password.empty() ? default_password.get() : "").reset_all_permissions();
  }

  // With five entries of which two failed, this logs 3/5 succeeded and 2 failed.
  spdlog::info("--- Summary: {}/{} mapping(s) succeeded, {} failed ---", entries.size() - failed.size(), entries.size(),
               failed.size());
  if (!failed.empty()) {
    const std::string failed_file = "failed_mapping_" + stamp + ".xml";
    // A failed write is caught here rather than in main(), so the closing line with the log's name
    // still appears.
    try {
      write_failed_entries(failed_file, failed);
      spdlog::info("Failed entries written to: {}  (re-run with this file to retry)", failed_file);
    } catch (const std::exception &e) {
      spdlog::error("{}", printable(e.what()));
    }
  } else {
    spdlog::info("All mappings completed successfully. No failed_mapping file generated.");
  }
  spdlog::info("Log saved to: {}", log_file);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Map local Dravolen users to cloud users from an XML or Excel input file."};
  app.footer(kHelpFooter);
  std::string input, level = "info";
  bool debug = false;
  app.add_option("input", input, "Input file: XML (.xml) or Excel (.xlsx)")->required();
  auto *debug_flag = app.add_flag("-d,--debug", debug, "Enable debug logging (most verbose)");
  app.add_option("-l,--log-level", level, "Log level: debug | info | warn | error  (default: info)")
      ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
      ->excludes(debug_flag);
  // A status value here means the command line already settled the outcome, so the program ends
  // before a log file is set up.
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;

  // Taken once and used for both file names, so the log and the failed-entries file of one run
  // carry the same stamp.
  const std::string stamp = start_stamp();
  common_utils::setup_tool_logging("idmapper_" + stamp + ".log", "%Y-%m-%d %H:%M:%S,%e %-8* %v", true,
                                   level_of(debug, level));
  // Last catch for errors that run() does not handle itself; their text goes to the log instead of
  // ending the program through an uncaught exception.
  try {
    run(input, stamp);
  } catch (const std::exception &e) {
    spdlog::error("{}", printable(e.what()));
  }
  return 0;
}
