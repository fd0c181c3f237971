// An appliance's web interface as idmapper uses it: find a local user's identifier, save a
// mapping and check that it took, ask for all permissions to be reset. Every problem is logged
// in the tool's words; the mapping steps give only success or failure.
#pragma once

#include <string>

#include "entries.hpp"

namespace idmapper {

inline constexpr const char *kServiceAccount = "kalvorservice";

class WebInterface {
 public:
  // `default_password` stands in for an entry without a password (the service account's).
  WebInterface(const std::string &ip, const std::string &username, const std::string &password,
               const std::string &default_password);

  bool map_user(const std::string &lname, const std::string &cname) const;
  void reset_all_permissions() const;

 private:
  std::string ip_, user_, password_;
};

}  // namespace idmapper
