// The outside services admapper asks: winbind for a domain user's ID, the cloud user directory
// for a cloud user's ID, and the appliance's local web service for a permission reset. The
// passwords travel only inside the HTTPS or HTTP request.
#pragma once

#include <optional>
#include <string>

namespace admapper {

inline constexpr const char *kServiceAccount = "kalvorservice";
inline constexpr const char *kLocalService = "http://127.0.0.1:8806";

// /data/ZRT/.conf (partner box) or /kalvor/.conf; nothing when neither exists.
std::optional<std::string> data_path();

// The user ID winbind reports for N\U; throws Failure.
long long winbind_uid(const std::string &netbios, const std::string &user);

struct CloudDirectory {
  std::string domain, admin, password;
  // The id of the first user the directory lists for that name; nothing when it lists none.
  // Throws Failure when the request fails.
  std::optional<std::string> user_id(const std::string &cloud_user) const;
};

// Asks the local web service to recompute all permissions; the answer's status is not used.
// Throws Failure when the service cannot be reached.
void reset_all_permissions(const std::string &service_password, const std::string &base = kLocalService);

}  // namespace admapper
