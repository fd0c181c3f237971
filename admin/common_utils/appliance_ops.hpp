// Small operations on the user-mapping database, services, host name and network that the
// migration, reset and account tools share. Every command goes through the one runner.
#pragma once

#include <string>
#include <vector>

namespace common_utils {

// `mode` of the first row of mapping_config ("" when there is no row). A query failure logs
// "failed to execute query = {}, error: {}" and is passed on (DbError).
std::string get_auth_mode(const std::string &db_path = "/kalvor/.conf/web_mapping.db");
// local_name of every user_mapping row whose uid is like 'L_%'.
std::vector<std::string> get_local_users(const std::string &db_path = "/kalvor/.conf/web_mapping.db");

void set_hostname(const std::string &name);       // hostnamectl --transient --static set-hostname
void restart_network(const std::string &iface);   // ifdown, then ifup, 120 s each
bool ping_url(const std::string &host);           // one ping
// systemctl <action> <service> for each in order; the first failure is passed on.
void services_action(const std::vector<std::string> &services, const std::string &action);

}  // namespace common_utils
