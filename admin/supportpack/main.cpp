// supportpack: collects the appliance's state, logs, configuration and databases into one
// compressed archive in the current folder, for support engineers. Every failure is reported
// and skipped; only a working folder that cannot be made ends the run early.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "bundle.hpp"
#include "cli.hpp"
#include "command_runner.hpp"
#include "file_ops.hpp"
#include "log_archives.hpp"

using namespace supportpack;
using common_utils::run_command;
namespace fs = std::filesystem;

namespace {

// std::endl flushes each message, so progress shows before a long-running command starts.
void say(const std::string &text, bool is_error = false) { std::cout << (is_error ? error(text) : info(text)) << std::endl; }

// Opens and closes the file on each call and creates it on first use, so sections land in the file
// in the order of the calls.
void append(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

void collect_state(const std::string &systemstate) {
  say("Collecting state info from ZRT....");
  for (const auto &cmd : state_commands()) {
    say(fmt::format("Running command {}", cmd.text));
    // The header goes in before the command runs, so a step that fails or prints nothing still has
    // its place in systemstate.
    append(systemstate, header(cmd.text));
    if (cmd.argv.empty()) {  // root's shell history: read as text, never run
      try {
        append(systemstate, render_history(common_utils::read_text_file(kHistoryFile)));
      } catch (const std::exception &e) {
        say(fmt::format("Non zero return code from command {}", cmd.text), true);
        say(fmt::format("STDERR string: {}", e.what()), true);
      }
      continue;
    }
    auto r = run_command({cmd.argv, "", std::chrono::seconds(120)});
    // Standard output wins; without it the section holds the error text, or the start error if the
    // command never ran. When a command prints output and then fails, its error text goes only to
    // the console below.
    append(systemstate, r.out.empty() ? (r.started ? r.err : r.start_error) : r.out);
    if (!r.ok()) {
      say(fmt::format("Non zero return code from command {}", cmd.text), true);
      say(fmt::format("STDERR string: {}", r.started ? r.err : r.start_error), true);
    }
  }
}

// Gathers the process ids of both programs first, then writes one section per id: the command line
// from ps as the heading, and a single batch pass of top with one row per thread.
void collect_threads(const std::string &systemstate) {
  append(systemstate, "\n" + std::string(26, '=') + " THREADS " + std::string(27, '=') + "\n");
  std::vector<std::string> pids;
  for (const char *name : {"kalvor", "orchestrator"}) {
    auto r = run_command({{"pgrep", name}, "", std::chrono::seconds(30)});
    // pgrep also exits non-zero when nothing matches, so a program that is not running ends up
    // here as a warning in the file, and the other one is still looked up.
    if (!r.ok()) {
      append(systemstate, fmt::format("WARNING {} processes were not found, error: {}\n", name, r.err));
      continue;
    }
    std::istringstream lines(r.out);
    for (std::string pid; std::getline(lines, pid);) {
      if (!pid.empty()) pids.push_back(pid);
    }
  }
  for (const auto &pid : pids) {
    auto args = run_command({{"ps", "-p", pid, "-o", "args", "--no-headers"}, "", std::chrono::seconds(30)});
    append(systemstate, "\n" + std::string(26, '=') + " " + pid + " " + args.out);
    auto top = run_command({{"top", "-Hbn1", "-p", pid}, "", std::chrono::seconds(60)});
    // A process may exit between pgrep and top; the section then holds the error text of top.
    append(systemstate, top.ok() ? top.out : top.err);
  }
}

void collect_journal(const std::string &workdir) {
  std::string dir = workdir + "/var/log/systemst";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    say(fmt::format("Error while creating dir: {}", dir), true);
    return;
  }
  std::vector<std::string> argv{"journalctl", "-a", "-n", "10000"};
  auto r = run_command({argv, "", std::chrono::seconds(120)});
  // Nothing is written on failure, so system_journal exists only when journalctl succeeded.
  if (!r.ok()) {
    say(fmt::format("Error while running command {}. Non zero return code", common_utils::command_text(argv)), true);
    return;
  }
  append(dir + "/system_journal", r.out);
}

// Regular files and real folders only: a link or a FIFO planted in a logged folder is neither
// followed nor read.
void copy_entry(const fs::path &from, const fs::path &to_dir, bool descend) {
  std::error_code ec;
  // symlink_status examines the entry itself, whereas status would report the type of a link's
  // target and let links through the checks below.
  auto st = fs::symlink_status(from, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    // The flag matters only for entries directly in a source folder. Once a folder is taken, the
    // recursion passes true and its whole subtree follows, without further name or pattern checks.
    if (!descend) return;
    fs::path sub = to_dir / from.filename();
    fs::create_directories(sub, ec);
    for (const auto &e : fs::directory_iterator(from, ec)) copy_entry(e.path(), sub, true);
    return;
  }
  if (!fs::is_regular_file(st)) return;
  fs::path target = to_dir / from.filename();
  try {
    std::string data = common_utils::read_text_file(from.string());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("write failed");
    say(fmt::format("Copied {} into {}", from.string(), target.string()));
  } catch (const std::exception &) {
    say(fmt::format("Error trying to get file: {}", from.string()), true);
  }
}

void collect_files(const std::string &workdir) {
  say(fmt::format("Starting to get log files/dirs {} recursively", describe(source_dirs())));
  for (const auto &src : source_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(src.path, ec)) {
      say(fmt::format("Error: failed to copy files from directory {} - directory doesn't exist", src.path), true);
      continue;
    }
    // The leading slash has to go, because joining an absolute path with operator/ would replace
    // workdir. "/var/log" becomes workdir/var/log, so the bundle mirrors the layout of the
    // appliance.
    fs::path target = fs::path(workdir) / src.path.substr(1);
    fs::create_directories(target, ec);
    if (ec) {
      say(fmt::format("Error while creating directory: {}. Aborting!", target.string()), true);
      continue;
    }
    for (const auto &e : fs::directory_iterator(src.path, ec)) {
      if (src.takes(e.path().filename().string())) copy_entry(e.path(), target, src.descend);
    }
  }
}

// Collects into a working folder, merges the log archives into it, packs it and then removes it.
// The paths are relative, so folder and archive both land in the current folder. A failed mkdir or
// tar is reported but still returns 0; only an exception gives main a non-zero result from here.
int run() {
  // The bundle holds databases with encrypted credentials and password hashes: root only.
  ::umask(077);
  // A steady clock keeps the reported duration right even if the system time is changed during the
  // run.
  auto started = std::chrono::steady_clock::now();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string workdir = "bundle_zrt_" + bundle_time_text(local);
  // mkdir fails if the folder already exists, so a second run within the same second stops here
  // instead of mixing its files with those of the first.
  if (::mkdir(workdir.c_str(), 0700) != 0) {
    say(fmt::format("Error while creating top level directory: {}. Aborting!", workdir), true);
    return 0;
  }
  std::string systemstate = workdir + "/systemstate";
  collect_state(systemstate);
  collect_threads(systemstate);
  collect_journal(workdir);
  collect_files(workdir);
  // Has to come before tar, since the merged archives are written into workdir. It deletes its
  // sources from the log folder, so from here on workdir holds the merged logs.
  merge_log_archives("/kalvor/.log", "/kalvor/.log/LogArchive", workdir + "/kalvor/.log/LogArchive",
                     [](const std::string &text, bool is_error) { say(text, is_error); });

  say("Creating tar and zip.......");
  std::string archive = workdir + ".tgz";
  auto tar = run_command({{"tar", "-zcvf", archive, workdir}, "", std::chrono::minutes(30)});
  std::cout << tar.out;
  // Returning here leaves workdir in place, which keeps the collected files and the merged logs
  // whose source archives are already gone.
  if (!tar.ok()) {
    say("Error while creating tar locally: Non zero return code", true);
    return 0;
  }
  say("The logs, db, and config info have been zipped into: " + archive);
  std::error_code ec;
  // Removed only once tar has succeeded. The error code overload keeps a failed clean-up from
  // throwing after the archive is complete.
  fs::remove_all(workdir, ec);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  say(fmt::format("End of execution. Program took: {} Seconds", seconds));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Collects the appliance's state, logs and configuration into one archive in the current folder."};
  // A returned status ends the program before anything is collected.
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  try {
    return run();
  } catch (const std::exception &e) {
    say(e.what(), true);
    return 1;
  }
}
