// kalvorctl: operator commands. `status` shows the daemon, its shared objects, the permission
// map, pending event-store files, markers and the agent on one screen.
//
// Exit status of `status`: 0 healthy (warnings allowed), 1 unhealthy, 2 wrong usage.
#include <cstdio>
#include <string>

#include "cli.hpp"
#include "status_model.hpp"
#include "status_probe.hpp"

int main(int argc, char **argv) {
  CLI::App app{"Appliance operator commands"};
  app.require_subcommand(1);
  bool as_json = false;
  CLI::App *status = app.add_subcommand("status", "show the appliance's health on one screen");
  status->add_flag("--json", as_json, "one JSON object instead of text");
  if (auto rc = common_utils::parse_command_line(app, argc, argv)) return *rc;

  const kalvorctl::Snapshot snap = kalvorctl::probe();
  const auto findings = kalvorctl::judge(snap);
  const std::string out = as_json ? kalvorctl::to_json(snap, findings).dump(2, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace) + "\n"
                                  : kalvorctl::to_text(snap, findings);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kalvorctl::healthy(findings) ? 0 : 1;
}
