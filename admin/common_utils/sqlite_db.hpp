// A small RAII face of SQLite's C API for the administration tools: statements with bound
// parameters only, typed column reads that keep the declared column type, transactions that
// roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace common_utils {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A column value as SQLite stored it.
struct DbValue {
  enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
  long long integer = 0;
  double real = 0;
  std::string bytes;         // text or blob content
  std::string decltype_;     // the column's declared type name, as written in the schema
  bool is_empty() const { return kind == Kind::Null || ((kind == Kind::Text || kind == Kind::Blob) && bytes.empty()); }
  std::string type_name() const;  // "NULL", "int", "float", "str", "bytes"
};

using DbParam = std::variant<std::nullptr_t, long long, std::string, std::vector<unsigned char>>;
inline std::vector<unsigned char> as_blob(const std::string &s) { return {s.begin(), s.end()}; }

class Database {
 public:
  // Opens an existing database (create=false) or creates it. Throws DbError naming the path.
  explicit Database(const std::string &path, bool create = false);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Runs one statement with bound parameters; gives every row. Throws DbError with SQLite's text.
  std::vector<std::vector<DbValue>> query(const std::string &sql, const std::vector<DbParam> &params = {});
  void exec(const std::string &sql, const std::vector<DbParam> &params = {}) { query(sql, params); }
  std::optional<DbValue> scalar(const std::string &sql, const std::vector<DbParam> &params = {});
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  sqlite3 *db_ = nullptr;
};

class Transaction {
 public:
  explicit Transaction(Database &db);
  ~Transaction();  // rolls back unless committed
  void commit();

 private:
  Database &db_;
  bool done_ = false;
};

}  // namespace common_utils
