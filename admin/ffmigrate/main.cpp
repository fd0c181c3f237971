// ffmigrate: moves every fixed folder recorded in the fixed-folders database from the old
// mode-bit marker to the extended attribute the enforcement library tests, keeping the
// database's record of the mode-bit operation true to what was done. The database is backed up
// first and put back if anything fails.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "conversion.hpp"
#include "file_ops.hpp"
#include "sqlite_db.hpp"
#include "tool_log.hpp"

using namespace common_utils;

namespace {

constexpr const char *kLogFile = "/var/log/kalvor_fixed_folders_migration.log";

void setup_logging() { setup_tool_logging(kLogFile, "%H:%M:%S,%# %* %v"); }

void convert_all(Database &db) {
  ffmigrate::DiskMarks marks;
  Transaction tx(db);
  for (const auto &row : db.query("SELECT id, abs_path, chmod_op, chmod_op_state FROM fixed_folders")) {
    bool op = ffmigrate::truth_of(row[2]), state = ffmigrate::truth_of(row[3]);
    if (auto store = ffmigrate::convert_folder(row[1].bytes, op, state, marks)) {
      db.exec("UPDATE fixed_folders SET chmod_op_state = ? WHERE id = ?",
              {static_cast<long long>(*store), row[0].kind == DbValue::Kind::Integer ? DbParam(row[0].integer) : DbParam(row[0].bytes)});
    }
  }
  tx.commit();
}

int run(const std::string &db_path) {
  spdlog::info("Start fixed folders migration db path is {}", db_path);
  const std::string backup = db_path + ".bak";
  bool backed_up = false;
  try {
    spdlog::info("Backup {}", db_path);
    backup_file(db_path, ".bak");
    backed_up = true;
    {
      Database db(db_path);
      convert_all(db);
    }
    spdlog::info("Remove {}", backup);
    if (::unlink(backup.c_str()) != 0) throw FileError("Cannot remove " + backup + ": " + std::strerror(errno));
    spdlog::info("Fixed folders migrated successfully");
    return 0;
  } catch (const std::exception &e) {
    spdlog::error("Error during fixed folders migration. error: {}", e.what());
    // Only a copy made by this run goes back: an older one would undo later changes.
    if (backed_up) {
      try {
        spdlog::info("Restore {}", db_path);
        restore_file(db_path, ".bak");
      } catch (const std::exception &) {  // restore_file has logged why
      }
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Marks the recorded fixed folders with their extended attribute instead of the old mode bit."};
  std::string db_path;
  app.add_option("db_path", db_path, "path of the fixed-folders database")->required();
  if (auto status = parse_command_line(app, argc, argv)) return *status;
  setup_logging();
  return run(db_path);
}
