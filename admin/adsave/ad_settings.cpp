/*
 * Turns the typed directory settings into one mapping_config row and supplies the SQL that stores
 * it. The answers become a MappingRow, whose parameter lists must match the placeholders of the
 * two statements in number and order. The administrator's password is not copied into the row.
 */
#include "ad_settings.hpp"

#include <algorithm>
#include <cctype>

#include "file_ops.hpp"

// Any other answer, including an empty one or "OUs", means no restriction.
Restriction restriction_of(const std::string &answer) {
  std::string a = common_utils::strip(answer);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (a == "ou") return Restriction::OrgUnits;
  if (a == "security group") return Restriction::SecurityGroups;
  return Restriction::None;
}

MappingRow mapping_row(const AdAnswers &a) {
  MappingRow r;
  r.workgroup = a.netbios;
  r.ldap_url = "ldap://" + a.dc_ip + ":" + (a.port.empty() ? std::string("3268") : a.port);
  // Each pass adds one label of the domain name, so corp.example becomes dc=corp,dc=example; a
  // name without a dot takes a single pass.
  size_t start = 0;
  for (;;) {
    size_t dot = a.fqdn.find('.', start);
    if (!r.base_dn.empty()) r.base_dn += ",";
    r.base_dn += "dc=" + a.fqdn.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  r.org_units = a.org_units;
  r.security_groups = a.security_groups;
  r.username_format = a.username_format.empty() ? "sAMAccountName" : a.username_format;
  r.admin_full_name = a.admin + "@" + a.fqdn;
  return r;
}

std::vector<common_utils::DbParam> MappingRow::update_params() const {
  // Appended one by one: an initializer list of variants trips a false warning in GCC 12.
  std::vector<common_utils::DbParam> p;
  for (const std::string *v : {&workgroup, &ldap_url, &base_dn, &org_units, &security_groups, &username_format,
                               &admin_full_name}) {
    // Only the first pass finds the list empty, so the mode "AD" lands ahead of the seven fields,
    // giving the eight values of the update.
    if (p.empty()) p.emplace_back(std::string("AD"));
    p.emplace_back(*v);
  }
  return p;
}

// The three extra values belong to the last three columns of the insert: is_mode_changed as 0 and
// both backup file names empty.
std::vector<common_utils::DbParam> MappingRow::insert_params() const {
  auto p = update_params();
  p.push_back(0LL);
  p.push_back(std::string());
  p.push_back(std::string());
  return p;
}

const std::string &insert_statement() {
  static const std::string sql =
      "INSERT INTO mapping_config (mode, workgroup, ldap_url, base_dn, org_units, security_groups, username_format, "
      "workgroup_admin_username, is_mode_changed, group_mapping_backup_fname, user_mapping_backup_fname) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// Without a WHERE clause this changes every row of the table.
const std::string &update_statement() {
  static const std::string sql =
      "UPDATE mapping_config SET mode = ?, workgroup = ?, ldap_url = ?, base_dn = ?, org_units = ?, "
      "security_groups = ?, username_format = ?, workgroup_admin_username = ?";
  return sql;
}
