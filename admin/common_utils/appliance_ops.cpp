/*
 * Wraps database lookups and system commands in calls that mostly throw on failure. Queries pass
 * through `mapping_query`, which logs and rethrows, and commands that must succeed pass through
 * `run_checked`. Names are tested with `check_word` before they become command arguments.
 * `ping_url` is the exception: it answers false instead of throwing.
 */
#include "appliance_ops.hpp"

#include <spdlog/spdlog.h>

#include "command_runner.hpp"
#include "sqlite_db.hpp"
#include "tool_log.hpp"

namespace common_utils {

namespace {

// The database is opened for each query and released on return. Only `DbError` is logged here;
// other exceptions pass straight through.
std::vector<std::vector<DbValue>> mapping_query(const std::string &db_path, const std::string &sql) {
  try {
    Database db(db_path);
    return db.query(sql);
  } catch (const DbError &e) {
    spdlog::error("failed to execute query = {}, error: {}", sql, e.what());
    throw;
  }
}

// Runs a command that must succeed; throws CommandError with the command and what went wrong.
void run_checked(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = std::chrono::seconds(100)) {
  // The empty string is the command's standard input, so a command that reads it sees end of file
  // at once.
  CommandResult r = run_command({argv, "", timeout});
  if (!r.ok()) {
    throw CommandError("Command '" + command_text(argv) + "' failed: " + r.failure() +
                       (r.err.empty() ? "" : ": " + r.err));
  }
}

// A name handed to a command as a plain argument must not be read as one of its options.
void check_word(const std::string &word) {
  // Arguments reach the program without a shell, so only a leading dash, blanks and emptiness are
  // refused, not shell characters.
  if (word.empty() || word[0] == '-' || word.find_first_of(" \t\n\r") != std::string::npos) {
    throw CommandError("Refusing '" + printable(word, 128) + "': not a plain name");
  }
}

}  // namespace

std::string get_auth_mode(const std::string &db_path) {
  auto rows = mapping_query(db_path, "SELECT mode FROM mapping_config LIMIT 1");
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0].bytes;
}

std::vector<std::string> get_local_users(const std::string &db_path) {
  std::vector<std::string> users;
  for (auto &row : mapping_query(db_path, "SELECT local_name FROM user_mapping WHERE uid LIKE 'L_%'")) {
    // The query selects one column, so each row has an element 0.
    users.push_back(row[0].bytes);
  }
  return users;
}

void set_hostname(const std::string &name) {
  spdlog::info("Setting up hostname: {}", name);
  check_word(name);
  // Setting both names makes the change hold now and after a reboot.
  run_checked({"/usr/bin/hostnamectl", "--transient", "--static", "set-hostname", name});
  spdlog::info("Successfully setup hostname: {}", name);
}

void restart_network(const std::string &iface) {
  try {
    check_word(iface);
    // `ifup` runs only if `ifdown` succeeded, since `run_checked` throws on failure.
    run_checked({"ifdown", iface}, std::chrono::seconds(120));
    run_checked({"ifup", iface}, std::chrono::seconds(120));
  } catch (const std::exception &e) {
    spdlog::error("Failed to restart network: {}", e.what());
    throw;
  }
}

bool ping_url(const std::string &host) {
  // A leading dash would be read by ping as an option, so such a host counts as unreachable
  // without running anything.
  if (host.empty() || host[0] == '-') {
    spdlog::info("Failed to ping: {}", printable(host, 128));
    return false;
  }
  CommandResult r = run_command({{"ping", "-c", "1", host}, "", std::chrono::seconds(100)});
  if (r.ok()) {
    spdlog::info("Successfully pinged: {}", host);
    return true;
  }
  spdlog::info("Failed to ping: {}", host);
  return false;
}

void services_action(const std::vector<std::string> &services, const std::string &action) {
  for (const auto &service : services) {
    spdlog::info("{} {} service", action, service);
    // Names are checked as the loop reaches them, so a bad one stops the run after earlier
    // services have already been acted on.
    check_word(action);
    check_word(service);
    run_checked({"systemctl", action, service});
  }
}

}  // namespace common_utils
