/*
 * Runs SQL on one SQLite connection and copies the results into values that outlive the statement.
 * exec and scalar are built on query, which prepares, binds, steps through the rows and finalises
 * within a single call. Transaction sends BEGIN, COMMIT and ROLLBACK through the same Database,
 * which must therefore outlive it. Failures in SQLite are thrown as DbError.
 */
#include "sqlite_db.hpp"

#include <cctype>
#include <memory>

namespace common_utils {

// The names are those of Python's types, so a NULL is "NoneType".
std::string DbValue::type_name() const {
  switch (kind) {
    case Kind::Null: return "NoneType";
    case Kind::Integer: return "int";
    case Kind::Real: return "float";
    case Kind::Text: return "str";
    case Kind::Blob: return "bytes";
  }
  return "?";
}

Database::Database(const std::string &path, bool create) : path_(path) {
  // NOFOLLOW makes SQLite refuse a path that contains a symbolic link.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the message and must be
    // closed here, because the destructor does not run after a throwing constructor.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("unable to open database file " + path + ": " + msg);
  }
  // A locked database is retried for up to five seconds before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() { sqlite3_close(db_); }

std::vector<std::vector<DbValue>> Database::query(const std::string &sql, const std::vector<DbParam> &params) {
  sqlite3_stmt *raw = nullptr;
  const char *tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    throw DbError(sqlite3_errmsg(db_));
  }
  // Owns the statement from here on, so each throw below still finalises it.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  // One statement per call: text after it would otherwise be dropped without a word.
  for (const char *p = tail; p && *p; ++p) {
    // "SELECT 1; " passes, since only a blank is left over; "SELECT 1; SELECT 2" throws before
    // anything has run.
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') throw DbError("More than one statement: " + sql);
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1. More values than placeholders give a range error, while
    // placeholders without a value stay NULL.
    int idx = static_cast<int>(i + 1), rc = SQLITE_OK;
    const DbParam &p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) rc = sqlite3_bind_null(raw, idx);
    else if (auto *n = std::get_if<long long>(&p)) rc = sqlite3_bind_int64(raw, idx, *n);
    else if (auto *s = std::get_if<std::string>(&p)) rc = sqlite3_bind_text(raw, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else {
      auto &b = std::get<std::vector<unsigned char>>(p);
      rc = sqlite3_bind_blob(raw, idx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
  }
  std::vector<std::vector<DbValue>> rows;
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
    std::vector<DbValue> row(static_cast<size_t>(sqlite3_column_count(raw)));
    for (int c = 0; c < static_cast<int>(row.size()); ++c) {
      DbValue &v = row[static_cast<size_t>(c)];
      // Expressions such as count(*) have no declared type, and decltype_ stays empty for them.
      if (const char *d = sqlite3_column_decltype(raw, c)) v.decltype_ = d;
      // The type is asked for in each row, because SQLite types belong to values, not to columns.
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER: v.kind = DbValue::Kind::Integer; v.integer = sqlite3_column_int64(raw, c); break;
        case SQLITE_FLOAT: v.kind = DbValue::Kind::Real; v.real = sqlite3_column_double(raw, c); break;
        case SQLITE_TEXT: v.kind = DbValue::Kind::Text; break;
        case SQLITE_BLOB: v.kind = DbValue::Kind::Blob; break;
        default: v.kind = DbValue::Kind::Null; break;
      }
      if (v.kind == DbValue::Kind::Text || v.kind == DbValue::Kind::Blob) {
        const void *p = v.kind == DbValue::Kind::Text ? static_cast<const void *>(sqlite3_column_text(raw, c))
                                                      : sqlite3_column_blob(raw, c);
        // Ask for the length after fetching the pointer, as the fetch may convert the value and
        // change its size.
        int n = sqlite3_column_bytes(raw, c);
        if (p && n > 0) v.bytes.assign(static_cast<const char *>(p), static_cast<size_t>(n));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<DbValue> Database::scalar(const std::string &sql, const std::vector<DbParam> &params) {
  auto rows = query(sql, params);
  // No row gives an empty result; a row holding NULL gives a DbValue of kind Null.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

Transaction::Transaction(Database &db) : db_(db) { db_.exec("BEGIN"); }

Transaction::~Transaction() {
  if (!done_) {
    // An exception leaving a destructor would end the program, so a failed rollback is swallowed.
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Set only once COMMIT has succeeded, so that a failed one is still rolled back by the
  // destructor.
  done_ = true;
}

}  // namespace common_utils
