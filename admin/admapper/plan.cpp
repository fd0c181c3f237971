/*
 * Turns typed text and command output into checked values, and checked values into SQL statements
 * and readable messages. The mapping text is parsed first; the ID from the wbinfo output then
 * completes a DomainUser, from which the two statement builders derive their bound values. The
 * parsers and the DN builder share one splitter that keeps empty pieces, and input that does not
 * fit ends in a Failure quoting it. The repr overloads build on one another, from a single string
 * up to a list of statements. No state is kept between calls apart from constants.
 */
#include "plan.hpp"

#include <algorithm>

#include "file_ops.hpp"

namespace admapper {

using common_utils::DbParam;
using common_utils::DbValue;

namespace {

// Starts with one empty piece, so n separators give n + 1 pieces and empty ones are kept: "a::b"
// gives "a", "" and "b", and an empty text gives one empty piece. The callers' checks on the
// number of pieces rely on this.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::string repr_item(const DbParam &p) {
  if (std::holds_alternative<std::nullptr_t>(p)) return "None";
  if (auto *n = std::get_if<long long>(&p)) return std::to_string(*n);
  if (auto *s = std::get_if<std::string>(&p)) return repr(*s);
  // Any other kind of parameter prints as this fixed text, without its content; the statements
  // built below bind only integers and strings.
  return "b''";
}

std::string repr_item(const DbValue &v) {
  switch (v.kind) {
    case DbValue::Kind::Null: return "None";
    case DbValue::Kind::Integer: return std::to_string(v.integer);
    // std::to_string prints six decimals, so 1.5 appears as 1.500000.
    case DbValue::Kind::Real: return std::to_string(v.real);
    default: return repr(v.bytes);
  }
}

// A single item gets a trailing comma, as in Python: one value 5 prints as (5,) and no values as
// ().
template <class T>
std::string tuple(const std::vector<T> &items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + repr_item(items[i]);
  return out + (items.size() == 1 ? ",)" : ")");
}

}  // namespace

// An empty text or a trailing comma leaves an empty piece without a colon, so both are refused
// rather than ignored.
Pairs parse_user_mapping(const std::string &text) {
  Pairs out;
  for (const std::string &pair : split(text, ',')) {
    auto sides = split(pair, ':');
    if (sides.size() != 2) throw Failure("Invalid user mapping " + repr(pair) + ": expected local_user:cloud_user");
    std::string local = common_utils::strip(sides[0]), cloud = common_utils::strip(sides[1]);
    if (local.empty() || cloud.empty()) throw Failure("Invalid user mapping " + repr(pair) + ": a user name is empty");
    // The replaced pair keeps its first position: "a:x,b:y,a:z" gives a to z, then b to y. Each
    // local user thus appears once, and run() plans at most one statement per database for it.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto &p) { return p.first == local; });
    if (it != out.end()) it->second = cloud;
    else out.emplace_back(local, cloud);
  }
  return out;
}

// Only the first line counts. From "CORP\anna:*:10001:10000:..." the third field, 10001, is taken.
long long uid_from_wbinfo(const std::string &output) {
  auto fields = split(output.substr(0, output.find('\n')), ':');
  if (fields.size() < 3) throw Failure("Unexpected wbinfo output: " + repr(output.substr(0, 200)));
  const std::string &id = fields[2];
  // Ten digits at most keep the value far inside long long, so std::stoll below cannot overflow; a
  // sign, a blank or an empty field is refused.
  if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Failure("Unexpected user ID in wbinfo output: " + repr(id));
  }
  return std::stoll(id);
}

// A backslash would blur the border between domain and user, and a colon would shift the fields
// uid_from_wbinfo counts. The unsigned char matters: bytes of UTF-8 letters stay above 0x7f and
// pass, where a signed char could be negative and count as a control character.
bool acceptable_account_part(const std::string &text) {
  if (text.empty() || text[0] == '-') return false;
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c == ':'; });
}

// For user anna in corp.example the result is CN=anna,CN=Users,DC=corp,DC=example.
std::string DomainUser::dn() const {
  std::string out = "CN=" + user + ",CN=Users";
  for (const std::string &label : split(fqdn, '.')) out += ",DC=" + label;
  return out;
}

// The values must stay in the order of the placeholders: the local ID comes last in the update,
// for its WHERE clause, but first in the insert.
Statement sync_statement(const DomainUser &u, const std::string &cloud_id, const std::string &cloud_user, bool exists) {
  if (exists) {
    return {"UPDATE user_mapping SET local_name = ?, local_domain = ?, local_san = ?, local_upn = ?, kalvor_id = ?, "
            "kalvor_name = ?, is_admin = ?, is_mapped = ? WHERE local_id = ?",
            {u.user, u.netbios, u.user, u.upn(), cloud_id, cloud_user, 0LL, 1LL, u.local_id}};
  }
  return {"INSERT INTO user_mapping (local_id, local_name, local_domain, local_san, local_upn, kalvor_id, kalvor_name, "
          "is_admin, is_mapped) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {u.local_id, u.user, u.netbios, u.user, u.upn(), cloud_id, cloud_user, 0LL, 1LL}};
}

Statement web_statement(const DomainUser &u, const std::string &cloud_id, const std::string &cloud_user, bool exists) {
  if (exists) {
    // The row gets this mapping's values; only the names that the directory fills later are
    // cleared.
    return {"UPDATE user_mapping SET local_id = ?, local_name = ?, local_domain = ?, local_dn = ?, local_san = ?, "
            "local_upn = ?, kalvor_id = ?, kalvor_name = ?, first_name = ?, last_name = ?, is_admin = ?, is_mapped = ? "
            "WHERE uid = ?",
            {u.local_id, u.user, u.netbios, u.dn(), u.user, u.upn(), cloud_id, cloud_user, std::string(), std::string(),
             0LL, 1LL, u.web_uid()}};
  }
  // By position: the table's four trailing columns are filled without naming them.
  return {"INSERT INTO user_mapping VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {u.web_uid(), u.local_id, u.user, u.netbios, u.dn(), u.user, u.upn(), cloud_id, cloud_user, std::string(),
           std::string(), 0LL, 1LL, std::string(), std::string(), 1LL, 1LL}};
}

// Follows Python's choice of quotes: single ones, unless the text holds a single quote and no
// double quote. So it's prints as "it's" without a backslash.
std::string repr(const std::string &text) {
  bool single = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  char quote = single ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == quote) out += std::string("\\") + static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      // The two hex digits come from the upper and lower half of the byte, so 0x1b prints as \x1b.
      // Bytes above 0x7f do not get here and are copied unchanged.
      static const char *hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else out += static_cast<char>(c);
  }
  return out + quote;
}

std::string repr(const Pairs &pairs) {
  std::string out = "{";
  for (size_t i = 0; i < pairs.size(); ++i) out += (i ? ", " : "") + repr(pairs[i].first) + ": " + repr(pairs[i].second);
  return out + "}";
}

std::string repr(const std::vector<std::vector<DbValue>> &rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + tuple(rows[i]);
  return out + "]";
}

std::string repr(const std::vector<Statement> &statements) {
  std::string out = "[";
  for (size_t i = 0; i < statements.size(); ++i) {
    // The std::string around "(" is needed: two character pointers cannot be added.
    out += (i ? ", " : "") + std::string("(") + repr(statements[i].sql) + ", " + tuple(statements[i].params) + ")";
  }
  return out + "]";
}

}  // namespace admapper
