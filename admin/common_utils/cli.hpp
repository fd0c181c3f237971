// Command lines of the administration tools: CLI11 with the tools' own exit statuses
// (0 after --help, 2 for wrong usage), never an uncaught exception.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace common_utils {

// Parses; gives the status to end with when the program must not go on.
inline std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return 2;
  }
}

}  // namespace common_utils
