// evdump: prints the records of event-store and audit dump files as JSON lines on standard
// output; torn, foreign or undecodable records go to standard error as JSON lines with their
// offset, and the dump goes on. With --follow it prints each file the daemon flushes into DIR.
//
// Exit status: 0 all records decoded, 1 a file was unreadable or held damaged records,
// 2 wrong usage.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "evdump_decode.hpp"
#include "evdump_files.hpp"

namespace {

void emit(std::FILE *to, const nlohmann::json &j) {
  std::string line = evdump::to_line(j) + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);  // a follower's reader wants each record as it comes
}

// Dumps one file; true when it was read and every record decoded.
bool dump_file(const std::string &path, evdump::Kind kind, bool no_follow) {
  std::string data, error;
  if (!evdump::read_dump_file(path, no_follow, &data, &error)) {
    emit(stderr, {{"file", path}, {"error", "cannot read: " + error}});
    return false;
  }
  evdump::Sink sink{[](const nlohmann::json &j) { emit(stdout, j); },
                    [](const nlohmann::json &j) { emit(stderr, j); }};
  return evdump::decode_buffer(path, data, kind, sink) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Print event-store and audit dump files as JSON lines"};
  std::vector<std::string> files;
  std::string follow_dir;
  std::string kind_text = "auto";
  app.add_option("files", files, "dump files to print");
  app.add_option("--follow", follow_dir, "print every dump file flushed into DIR from now on")->type_name("DIR");
  app.add_option("--kind", kind_text, "record schema: auto, event or audit")->default_str("auto");
  if (auto rc = common_utils::parse_command_line(app, argc, argv)) return *rc;

  evdump::Kind kind;
  if (!evdump::parse_kind(kind_text, &kind)) {
    std::fprintf(stderr, "evdump: --kind must be auto, event or audit\n");
    return 2;
  }
  if (files.empty() && follow_dir.empty()) {
    std::fprintf(stderr, "evdump: name dump files or --follow DIR (see --help)\n");
    return 2;
  }

  bool clean = true;
  for (const std::string &f : files) clean = dump_file(f, kind, false) && clean;
  if (follow_dir.empty()) return clean ? 0 : 1;

  std::string error;
  int rc = evdump::follow_directory(
      follow_dir, [&](const std::string &path) { clean = dump_file(path, kind, true) && clean; }, &error);
  if (rc != 0) {
    emit(stderr, {{"file", follow_dir}, {"error", "cannot follow: " + error}});
    return 1;
  }
  return clean ? 0 : 1;
}
