// foldersweep: removes the folders under Shared and Private that are no longer selected for
// synchronisation, after the operator has seen the list and confirmed it. Synchronisation is
// paused for the whole run; afterwards the synchronisation service is asked to rescan and, on
// request, to resynchronise. The selection itself is never changed.
#include <csignal>
#include <iostream>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "data_tree.hpp"
#include "file_ops.hpp"
#include "markers.hpp"
#include "selection.hpp"
#include "sync_service.hpp"
#include "terminal.hpp"
#include "tool_log.hpp"

using namespace foldersweep;

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) { g_stop = 1; }

// Without SA_RESTART, so that a signal at a question ends the blocked read.
void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // A closed terminal ends the run like an interrupt: synchronisation must not stay paused.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Ends the run quietly after a signal.
struct Stopped {};

void check_stop() {
  if (g_stop) throw Stopped{};
}

// Upper-case level names, as the appliance's other logs on the console.
void setup_logging() { common_utils::setup_console_logging("%Y-%m-%d %H:%M:%S,%e [%*]: %v"); }

std::string shown(const std::string &path) { return common_utils::printable(path, path.size()); }

void say(const std::string &line) { std::cout << line << '\n' << std::flush; }

bool ask_yes_no() {
  for (;;) {
    auto line = common_utils::ask("");
    check_stop();
    if (!line) throw Failure("No answer: the input ended.");
    switch (answer_of(*line)) {
      case Answer::Yes: return true;
      case Answer::No: return false;
      case Answer::Again: say("You might have mistyped. Please, try again. We expect a \"yes\" or \"no\" answer:"); break;
    }
  }
}

void remove_listed(const DataTree &tree, const std::vector<std::string> &listed) {
  int removed = 0;
  for (const std::string &target : listed) {
    if (g_stop) break;
    DataTree::Removal r = tree.remove_folder(target, g_stop);
    removed += r.changed;
    switch (r.outcome) {
      case DataTree::Outcome::Removed:
        spdlog::info("Successfully removed the following deselected folder: \"{}\"", shown(target));
        break;
      case DataTree::Outcome::Missing:
        spdlog::error("The path \"{}\" does not exist - please, check the path and try again.", shown(target));
        break;
      case DataTree::Outcome::NotAFolder:
        spdlog::error("Preventing partial deletion of the unselected folders - we work only with folders. "
                      "Please, correct the path \"{}\" to the nearest unselected folder", shown(target));
        break;
      case DataTree::Outcome::Refused:
        spdlog::error("Refusing to remove \"{}\": {}", shown(target), r.error);
        break;
      case DataTree::Outcome::Failed:
        spdlog::error("Failed to remove \"{}\": {}", shown(target), r.error);
        break;
      case DataTree::Outcome::Interrupted:
        break;
    }
  }
  // Even a removal cut short by a signal changed the tree: the service must rescan.
  if (removed > 0) write_dirty_marker();
  check_stop();
}

void run(SyncPause &pause) {
  if (common_utils::path_exists(kSyncLock)) {
    throw Failure("The Sync is in progress. Please, wait for it to finish and try again.");
  }
  pause.begin();
  check_stop();

  SyncService service(g_stop);
  Selection selection(service.selected_folders());
  DataTree tree(data_root());
  auto listed = clean_list(tree.find_folders_to_remove(selection), [&](const std::string &top) { return tree.entries(top); });
  if (listed.empty()) throw Failure("No deselected or stale folders had been found.");

  if (service.sync_type() == "off") {
    say("Sync is in a MANUAL mode. This means that the data on the Orvane disk may not be completely aligned with the cloud.");
    say("Do you want to proceed? Type yes/no:");
    if (!ask_yes_no()) return;
  }
  say("Do you want to remove folders even if the last sync did not complete successfully? "
      "(this is recommended if there is no free disk space on the device) Please, type yes/no:");
  bool free_space = ask_yes_no();

  // Names are outside text: a line end or an escape sequence in one must not change what the
  // operator sees in the list.
  for (const std::string &path : listed) std::cout << shown(path) << '\n';
  say("IMPORTANT! The above folders are going to be permanently deleted:");
  say("Do you want to proceed? Type yes/no:");
  if (!ask_yes_no()) return;

  remove_listed(tree, listed);
  if (free_space) service.sync_remote_folders();
}

}  // namespace

int main(int argc, char **argv) {
  install_signal_handlers();
  CLI::App app{"Removes the folders under Shared and Private that are no longer selected for synchronisation."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  setup_logging();
  SyncPause pause;
  try {
    run(pause);
  } catch (const Stopped &) {
  } catch (const std::exception &e) {
    if (!g_stop) say(shown(e.what()));  // a request cut short by a signal is no failure to report
  }
  pause.end();
  return 0;
}
