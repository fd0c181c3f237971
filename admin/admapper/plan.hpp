// What admapper decides, apart from the terminal, winbind, the cloud directory and the
// databases: the mapping text, the values derived for a domain user, and the statements to run
// on the two mapping databases (bound values only, never spliced into the SQL).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_db.hpp"

namespace admapper {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;  // local user -> cloud user

// "u1:c1,u2:c2": a later pair for the same local user replaces the earlier one's cloud user.
// Throws Failure for a pair without exactly one colon or with an empty side.
Pairs parse_user_mapping(const std::string &text);

// The user ID in `wbinfo -i` output (third colon-separated field); throws Failure.
long long uid_from_wbinfo(const std::string &output);

// A name that may be handed to winbind as "N\U": no backslash, colon, control character or
// leading dash.
bool acceptable_account_part(const std::string &text);

struct DomainUser {
  std::string user, netbios, fqdn;  // U, N, F
  long long local_id = 0;
  std::string upn() const { return user + "@" + fqdn; }
  std::string dn() const;  // CN=U,CN=Users,DC=label,...
  std::string web_uid() const { return "L_" + std::to_string(local_id); }
};

struct Statement {
  std::string sql;
  std::vector<common_utils::DbParam> params;
};

// The statement for the sync-mapping row: an update when one exists for the local ID, else an
// insert.
Statement sync_statement(const DomainUser &u, const std::string &cloud_id, const std::string &cloud_user, bool exists);
// The statement for the web-mapping row: an update (by uid) when one exists, else an insert of
// all 17 columns in table order.
Statement web_statement(const DomainUser &u, const std::string &cloud_id, const std::string &cloud_user, bool exists);

// Python-style text of values, as the operator sees them in the tool's messages.
std::string repr(const std::string &text);
std::string repr(const Pairs &pairs);
std::string repr(const std::vector<std::vector<common_utils::DbValue>> &rows);
std::string repr(const std::vector<Statement> &statements);

}  // namespace admapper
