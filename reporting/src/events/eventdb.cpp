/*
 * Keeps events and key-value pairs in two SQLite tables behind one connection. The constructor
 * opens the file and creates the tables; after that each operation locks the mutex, prepares a
 * statement, binds its values and steps it. The mutex is not recursive, so a method holding it
 * must not call another that locks it. SQLite errors become DbError, and statements are finalized
 * before the lock is released, so none is open when Close() runs.
 */
#include "eventdb.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

namespace events {

namespace {

// The UNIQUE constraint over all four columns is what lets StoreEvent drop repeats. IF NOT EXISTS
// makes the script harmless on a database that already has the tables.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS events (name TEXT NOT NULL, module TEXT NOT NULL, timestamp INTEGER, "
    "properties TEXT, UNIQUE(name, module, timestamp, properties));"
    "CREATE TABLE IF NOT EXISTS info (key TEXT NOT NULL PRIMARY KEY, value TEXT);";

struct StmtDeleter {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Each operation gets its statement here, so the null test turns use after Close() into a DbError
// instead of passing a null handle to SQLite.
Stmt prepare(sqlite3 *db, const char *sql) {
  if (!db) throw DbError("database is closed");
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw DbError(sqlite3_errmsg(db));
  return Stmt(s);
}

void bind_text(sqlite3 *db, sqlite3_stmt *s, int i, const std::string &v) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once. StoreEvent depends on this: the string
  // from encode_properties is gone before the statement is stepped.
  if (sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(db));
}

std::string column_text(sqlite3_stmt *s, int i) {
  // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
  // that UTF-8 form. Passing the length keeps embedded zero bytes, and an SQL NULL becomes empty
  // text.
  const unsigned char *p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

EventDB::EventDB(const std::string &path) {
  auto fail = [](const std::string &why) { return DbError("Failed to initialize events database: " + why); };
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      // Only a permission error ends the attempt here. Other failures, including one while
      // creating the directory, are left for sqlite3_open to report.
      if (errno == EACCES) {
        std::string why = "stat " + dir + ": " + std::strerror(errno);
        spdlog::error("Failed to initialize the database: {}", why);
        throw fail(why);
      }
      if (errno == ENOENT) {
        // Parents too; EINTR cannot happen with mkdir on Linux filesystems, so no retry loop.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0751);
      }
    }
  }
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It holds the message, so that is
    // copied first, and it must still be closed here, because the destructor does not run for an
    // object whose constructor throws.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw fail("Failed to initialize the database " + path + ": " + why);
  }
  char *err = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied and then released with
    // sqlite3_free.
    std::string why = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    sqlite3_close(db_);
    db_ = nullptr;
    throw fail("Failed to initailize the database table: " + why);
  }
}

EventDB::~EventDB() { Close(); }

// May be called more than once, and the destructor calls it again: clearing db_ makes later calls
// do nothing.
void EventDB::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void EventDB::StoreEvent(const std::string &module, const std::string &name, uint64_t timestamp,
                         const Properties &props) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // A duplicate also ends in SQLITE_DONE, so the caller cannot tell an ignored event from a new
    // one.
    Stmt s = prepare(db_, "INSERT OR IGNORE INTO events (name, module, timestamp, properties) VALUES (?, ?, ?, ?)");
    bind_text(db_, s.get(), 1, name);
    bind_text(db_, s.get(), 2, module);
    // SQLite integers are signed. A timestamp above the signed range is stored as a negative
    // number, and the cast in ReadEvents restores it: 2^64-1 is kept as -1.
    sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(timestamp));
    bind_text(db_, s.get(), 4, encode_properties(props));
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
  } catch (const DbError &e) {
    throw DbError(std::string("Failed to store event: ") + e.what());
  }
}

uint64_t EventDB::GetEventsCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    Stmt s = prepare(db_, "SELECT COUNT(*) FROM events");
    if (sqlite3_step(s.get()) != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
    return static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  } catch (const DbError &e) {
    throw DbError(std::string("Failed to get events count: ") + e.what());
  }
}

// Passing 0 starts at the first row, since SQLite numbers rows from 1 by default. An empty result
// means that no row lies above `rowid`.
std::vector<Event> EventDB::ReadEvents(uint64_t rowid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  try {
    // ORDER BY makes the row-id order explicit rather than relying on the scan order.
    Stmt s = prepare(db_, "SELECT name, module, timestamp, properties FROM events WHERE rowid > ? ORDER BY rowid LIMIT 100");
    sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(rowid));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      Event e;
      e.Name = column_text(s.get(), 0);
      e.Module = column_text(s.get(), 1);
      e.Timestamp = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2));
      try {
        e.properties = decode_properties(column_text(s.get(), 3));
      } catch (const std::runtime_error &err) {
        // Converted because the handler below catches only DbError; this way a decoding failure
        // gets the same prefix as an SQLite one. It ends the whole read, and the rows gathered so
        // far are not returned.
        throw DbError(err.what());
      }
      out.push_back(std::move(e));
    }
    // The loop ends on any result other than a row, so an error midway must be told apart from the
    // normal end.
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
  } catch (const DbError &e) {
    throw DbError(std::string("Failed to read events: ") + e.what());
  }
  return out;
}

void EventDB::StoreDeviceInfo(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // `key` is the primary key, so an existing row for it is replaced and each key holds one
    // value.
    Stmt s = prepare(db_, "INSERT OR REPLACE INTO info (key, value) VALUES (?, ?)");
    bind_text(db_, s.get(), 1, key);
    bind_text(db_, s.get(), 2, value);
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
  } catch (const DbError &e) {
    throw DbError(std::string("Failed to store device info: ") + e.what());
  }
}

std::string EventDB::ReadDeviceInfo(const std::string &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    Stmt s = prepare(db_, "SELECT value FROM info WHERE key = ?");
    bind_text(db_, s.get(), 1, key);
    int rc = sqlite3_step(s.get());
    // No row means the key is absent. A key stored with empty text gives the same result, so
    // callers cannot tell the two apart.
    if (rc == SQLITE_DONE) return "";
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
    return column_text(s.get(), 0);
  } catch (const DbError &e) {
    spdlog::error("Failed to get value for key {}: {}", key, e.what());
    throw;
  }
}

}  // namespace events
