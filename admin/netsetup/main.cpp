// netsetup: switches one network interface between a static address and DHCP on the console
// and records the DNS servers to use. The network is not restarted: the administrator does it.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cli.hpp"
#include "command_runner.hpp"
#include "file_ops.hpp"
#include "netsetup_steps.hpp"
#include "terminal.hpp"
#include "tool_log.hpp"

using namespace netsetup;
namespace fs = std::filesystem;

namespace {

const std::string kInterfacesDir = "/etc/network/interfaces.d";
const std::string kMainInterfaces = "/etc/network/interfaces";
const std::string kResolver = "/etc/resolv.conf";
const std::string kDhclient = "/etc/dhcp/dhclient.conf";

// A failed check or write: printed in red, and the questions start again.
struct Failed {
  std::string text;
};
// Ends the dialogue from any depth. Neither this nor Failed derives from std::exception, so
// handlers for that type let both pass.
struct Quit {};

std::string read_answer() {
  auto line = common_utils::ask("");
  if (!line) throw Quit{};  // end of input: nothing more can be asked
  return *line;
}

// Shows the choices as "yes/no/quit" and returns the answer as typed; comparing it with the
// choices is left to the caller.
std::string choose(const std::string &title, const std::vector<std::string> &choices) {
  std::string joined;
  for (const auto &c : choices) joined += (joined.empty() ? "" : "/") + c;
  std::cout << title << "\n" << yellow(joined) << std::endl;
  return read_answer();
}

// Returns an answer that passed check_ipv4. A bad one throws Failed, which sends the user back to
// the first question, not just to this prompt.
std::string ask_checked(const std::string &prompt) {
  auto line = common_utils::ask(prompt);
  if (!line) throw Quit{};
  if (auto e = check_ipv4(*line)) throw Failed{*e};
  return *line;
}

std::string ask_interface() {
  auto r = common_utils::run_command({{"ip", "-o", "link", "show"}});
  auto list = interfaces_of(r.out);
  std::string answer = choose("Which interface would you like to configure?", list);
  // Tested before the lookup so that an empty answer gets its own message.
  if (auto e = check_not_empty(answer)) throw Failed{*e};
  auto iface = find_interface(answer, list);
  if (!iface) throw Failed{"Invalid interface value specified"};
  return *iface;  // the system's own spelling: a file for "ETH0" would configure nothing
}

// Gives the interface its own file and takes its iface lines out of the main file, so that it
// isn't defined in both places. A failure puts the interface's previous file back and becomes
// Failed, which makes run ask again.
void write_interface(const std::string &iface, const std::string &mode, const Settings &settings) {
  std::string file = kInterfacesDir + "/" + iface;
  std::string backup_dir = kInterfacesDir + "/backup";
  // Recorded before anything is written: afterwards the file's presence would no longer tell
  // whether there is a backup to return to.
  bool had_file = common_utils::is_regular_file(file);
  try {
    if (had_file) common_utils::backup_file(file, ".bak", backup_dir);
    if (common_utils::is_regular_file(kMainInterfaces)) {
      std::string main_text = common_utils::read_text_file(kMainInterfaces);
      std::string kept = without_iface_lines(main_text, iface);
      // The main file is rewritten just when a line was really dropped.
      if (kept != main_text) common_utils::replace_file_atomically(kept, kMainInterfaces);
    }
    fs::create_directories(kInterfacesDir);
    common_utils::write_file_atomically(interface_file_text(iface, mode, settings), file);
  } catch (const std::exception &e) {
    std::cout << red("Failed to write new params to config") << std::endl;
    if (had_file) common_utils::restore_file(file, ".bak", backup_dir);
    // run prints this text below the red line above, then starts the questions again.
    throw Failed{e.what()};
  }
  std::cout << green("Configured network for interface " + iface + ", updated network file " + file) << std::endl;
  std::cout << green("Please restart the network using the command \"sudo systemctl restart networking\"") << std::endl;
}

// Adds text at the end of a file by rewriting it whole. With create set, a missing file is first
// made empty, so that the backup step has something to copy and a failed write can be undone to
// that empty file.
void append_to(const std::string &path, const std::string &addition, bool create) {
  bool existed = common_utils::is_regular_file(path);
  try {
    if (!existed && create) common_utils::write_file_atomically("", path);
    if (existed || create) common_utils::backup_file(path, ".bak");
    // The old text is kept in front of the addition, so each successful run adds its lines after
    // those of earlier runs.
    std::string text = common_utils::is_regular_file(path) ? common_utils::read_text_file(path) : "";
    common_utils::write_file_atomically(text + addition, path);
  } catch (const std::exception &e) {
    common_utils::restore_file(path, ".bak");
    std::cout << red("Failed to write dns servers to " + path) << std::endl;
    throw Failed{e.what()};
  }
}

// All six answers are collected before the first write, so a wrong address or the end of input
// leaves the files untouched. The DNS servers are written last and are not reached if the
// interface could not be configured.
void static_setup() {
  std::string iface = ask_interface();
  std::string ip = ask_checked("Enter IP address: ");
  std::string mask = ask_checked("Enter Netmask: ");
  std::string gw = ask_checked("Enter Gateway: ");
  std::string dns1 = ask_checked("Enter primary DNS: ");
  std::string dns2 = ask_checked("Enter secondary DNS: ");
  // The pairs appear in the file in this order.
  write_interface(iface, "static", {{"address", ip}, {"netmask", mask}, {"gateway", gw}});
  append_to(kResolver, resolver_addition(dns1, dns2), false);
}

// Follows the same order as static_setup: questions first, then the interface, then DNS. With DHCP
// the servers go into the client's configuration.
void dynamic_setup() {
  std::string iface = ask_interface();
  std::string dns1 = ask_checked("Enter primary DNS: ");
  std::string dns2 = ask_checked("Enter secondary DNS: ");
  // No settings are passed, because the address, mask and gateway come from the DHCP server.
  write_interface(iface, "dhcp", {});
  append_to(kDhclient, dhclient_addition(dns1, dns2), true);
}

// Repeats until a setup finishes or the user leaves. Just Failed leads to another round; other
// exceptions end the loop and reach main. Answers must match exactly, so "Yes" is invalid input.
void run() {
  for (;;) {
    try {
      std::string a = choose("Do you want to configure the network?", {"yes", "no", "quit"});
      if (a == "no" || a == "quit") return;
      if (a != "yes") throw Failed{"Invalid input"};
      std::string kind = choose("Would you like to set Dynamic or Static network?", {"static", "dynamic", "quit"});
      if (kind == "static") return static_setup();
      if (kind == "dynamic") return dynamic_setup();
      if (kind == "quit") return;
      throw Failed{"Invalid input"};
    } catch (const Failed &f) {
      std::cout << red(f.text) << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Switches a network interface between a static address and DHCP, with its DNS servers."};
  if (auto status = common_utils::parse_command_line(app, argc, argv)) return *status;
  common_utils::setup_console_logging("%v", spdlog::level::warn);
  // Checked before the first question, so that nobody answers them all just to have the writes
  // refused. The status is 0 here as well as after a failure, so a caller can't tell the outcomes
  // apart by it.
  if (::geteuid() != 0) {
    std::cout << red("You need to be root or use \"sudo\" to perform this command.") << std::endl;
    return 0;
  }
  try {
    // Quit needs a handler of its own, which is silent: the end of input is a normal way to leave.
    run();
  } catch (const Quit &) {
  } catch (const std::exception &e) {
    std::cout << red(e.what()) << std::endl;
  }
  return 0;
}
