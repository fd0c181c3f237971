// domainusers: looks a list of user names up in the system's user database (so that NSS, and
// winbind for a domain, answers as it does on the host) and writes their account records as a
// JSON array for the host daemon. Once the appliance is set up, a missing user stops the run,
// unless the administrator asked for errors to be ignored once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "file_ops.hpp"
#include "layout.hpp"
#include "records.hpp"
#include "tool_log.hpp"

using namespace domainusers;
namespace fs = std::filesystem;

namespace {

constexpr const char *kProgram = "domainusers";
constexpr const char *kResultFile = "/tmp/domain_users_info";
constexpr size_t kBatchSize = 500;
constexpr size_t kErrorReportEvery = 300;

void say(const std::string &line) { std::cout << line << '\n' << std::flush; }
void say_prefixed(const std::string &line) { say(std::string(kProgram) + ": " + line); }

// User names come from outside: control characters must not change what the lines say.
std::string shown(const std::string &text) { return common_utils::printable(text, text.size()); }

std::string local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Layout find_layout() {
  if (!fs::is_directory(kPartnerBoxDir)) {
    say("Detected DV VM.");
    return Layout{"/kalvor"};
  }
  say("Detected DV for Tovalin.");
  std::optional<std::string> path;
  if (common_utils::is_regular_file(kPartnerSharesConf)) {
    path = zrt_path_from_shares(common_utils::read_text_file(kPartnerSharesConf));
  }
  if (!path) throw Failure("Cannot find path to ZRT share on this tovalin will exit");
  say("Found zrt share on path : " + shown(*path));
  return Layout{*path};
}

std::vector<std::string> read_user_names(const std::string &input) {
  auto doc = nlohmann::json::parse(common_utils::read_text_file(input));
  if (!doc.is_array()) throw std::runtime_error("the input is not a JSON array of user names");
  std::vector<std::string> names;
  for (const auto &item : doc) {
    if (!item.is_string()) throw std::runtime_error("the input is not a JSON array of user names");
    names.push_back(item.get<std::string>());
  }
  return names;
}

class Run {
 public:
  explicit Run(Layout layout) : layout_(std::move(layout)) {}

  // Gives the status; errors are kept for the error file.
  int export_users(const std::vector<std::string> &names) {
    ResultFile result(kResultFile);
    size_t written = 0, last_batch = SIZE_MAX;
    for (const std::string &name : names) {
      Lookup found = look_up_user(name);
      if (!found.conversion_error.empty()) {
        record_error(std::string(kProgram) + ": Error converting info for user " + shown(name) + " to list: " +
                     found.conversion_error);
        continue;
      }
      if (!found.record) {
        record_error(std::string(kProgram) + " " + local_now() + ": Error querying info for user " + shown(name) +
                     ": " + found.error + " ." + "Will continue for fresh install/ignore errors " +
                     "and abort for existing install.\n");
        if (!skip_missing_user()) return EUSERS;
        continue;
      }
      if (!found.fixed_from.empty()) say_prefixed("fix username " + shown(found.fixed_from) + " -> " + shown(name));
      try {
        result.append(*found.record);
      } catch (const std::exception &e) {
        say_prefixed("Failed to write user number " + std::to_string(written + 1) + " of user info - " + e.what() +
                     ". Continuing to write next user.");
        continue;
      }
      ++written;
      if (written / kBatchSize != last_batch) {
        last_batch = written / kBatchSize;
        say_prefixed("Wrote user info batch #" + std::to_string(last_batch));
      }
    }
    return 0;
  }

  void write_error_file() {
    if (errors_.empty()) return;
    std::string path = layout_.error_file();
    std::string text;
    for (const auto &e : errors_) text += e;
    try {
      fs::create_directories(fs::path(path).parent_path());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd < 0) throw std::runtime_error(std::string("Cannot open ") + path + ": " + std::strerror(errno));
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!ok) throw std::runtime_error("Cannot write " + path);
    } catch (const std::exception &e) {
      say_prefixed(std::string("Cannot write the error file - ") + e.what());
    }
    say_prefixed("Total error count=" + std::to_string(errors_.size()) + ". Please check " + path);
  }

  void record_error(const std::string &message) {
    errors_.push_back(message);
    if (errors_.size() == 1 || errors_.size() % kErrorReportEvery == 0) {
      say_prefixed("Got " + std::to_string(errors_.size()) +
                   " errors. Not proceeding with remaining users unless this is a fresh install. Please check " +
                   layout_.error_file());
    }
  }

 private:
  // After a failed look-up: true when the run goes on without the user.
  bool skip_missing_user() {
    if (!common_utils::path_exists(layout_.setup_marker())) return true;  // fresh installation
    if (ignoring_) return true;
    if (!common_utils::path_exists(layout_.ignore_marker())) return false;
    // The mapping may change once users are left out: keep the state it had before.
    if (common_utils::path_exists(layout_.mapping_db())) common_utils::backup_file(layout_.mapping_db(), ".bak");
    if (::unlink(layout_.ignore_marker().c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("Cannot remove " + layout_.ignore_marker() + ": " + std::strerror(errno));
    }
    ignoring_ = true;
    return true;
  }

  Layout layout_;
  std::vector<std::string> errors_;
  bool ignoring_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Writes the account records of the listed users to " + std::string(kResultFile) + "."};
  std::string input;
  app.add_option("input", input, "JSON file holding an array of user names");
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  // Shared routines (the backup of the mapping database) report on the console as plain lines.
  common_utils::setup_console_logging(std::string(kProgram) + ": %v");

  if (input.empty()) {
    say_prefixed("No input file specified");
    return 1;
  }
  int status = 0;
  std::optional<Run> run;
  try {
    run.emplace(find_layout());
    auto names = read_user_names(input);
    say_prefixed("Read " + std::to_string(names.size()) + " users");
    status = run->export_users(names);
    say_prefixed(status == 0 ? std::string("Completed") : "domainusers failed with status " + std::to_string(status));
  } catch (const Failure &e) {
    say(e.what());
    status = 1;
  } catch (const std::exception &e) {
    say_prefixed(std::string("Error retrieving domain users info - ") + e.what());
    status = 1;
  }
  if (run) run->write_error_file();
  std::cout << "domainusers exit status " << status << std::flush;
  return status;
}
