// The answers adsave asks for and the mapping_config row they make (decisions only, no I/O).
#pragma once

#include <string>
#include <vector>

#include "sqlite_db.hpp"

struct AdAnswers {
  std::string netbios, fqdn, dc_ip, port, org_units, security_groups, username_format, admin, password;
};

enum class Restriction { None, OrgUnits, SecurityGroups };
Restriction restriction_of(const std::string &answer);  // trimmed, any case: "ou", "security group"

struct MappingRow {
  std::string workgroup, ldap_url, base_dn, org_units, security_groups, username_format, admin_full_name;
  std::vector<common_utils::DbParam> insert_params() const;  // the eleven columns
  std::vector<common_utils::DbParam> update_params() const;  // columns 1 to 8
};

MappingRow mapping_row(const AdAnswers &a);
const std::string &insert_statement();
const std::string &update_statement();
