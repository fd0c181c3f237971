// The account records written for the host daemon and the file that holds them.
#pragma once

#include <pwd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace domainusers {

struct Lookup {
  std::optional<nlohmann::json> record;  // the seven fields, set when the user was found
  std::string error;                      // why the look-up failed, otherwise
  std::string conversion_error;           // found, but not turned into a record
  std::string fixed_from;                 // the name as the database spelled it, when different
};

// Looks `name` up through the system's user database (NSS decides where).
Lookup look_up_user(const std::string &name);

// The seven fields of `pw` in order; the name asked for replaces a name returned in another
// spelling (set in `fixed_from` then).
nlohmann::json record_of(const passwd &pw, const std::string &asked, std::string *fixed_from = nullptr);

// A JSON array on disk that is complete after every record: each record is written over the
// closing bracket, which is written again after it.
class ResultFile {
 public:
  explicit ResultFile(const std::string &path);  // writes "[]"; throws on failure
  ~ResultFile();
  ResultFile(const ResultFile &) = delete;
  ResultFile &operator=(const ResultFile &) = delete;

  void append(const nlohmann::json &record);  // throws std::runtime_error on failure

 private:
  std::string path_;
  int fd_ = -1;
  long end_ = 1;  // offset of the closing bracket
  bool empty_ = true;
};

// The record as JSON text, non-ASCII characters escaped.
std::string record_text(const nlohmann::json &record);

}  // namespace domainusers
