/*
 * Carries out the lookups and the final request of a mapping run, turning each reply into a plain
 * value or a Failure with a readable reason. Names and hosts are checked before they reach a
 * command or a URL. An empty optional means "not found" and leaves the decision to the caller; a
 * Failure means the question could not be answered.
 */
#include "services.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "command_runner.hpp"
#include "file_ops.hpp"
#include "https_client.hpp"
#include "plan.hpp"
#include "tool_log.hpp"

namespace admapper {

using common_utils::HttpRequest;
using common_utils::printable;

std::optional<std::string> data_path() {
  // The order matters: when both folders exist, the first one wins. stat follows links, so a link
  // to a folder counts as well.
  for (const char *path : {"/data/ZRT/.conf", "/kalvor/.conf"}) {
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(path);
  }
  return std::nullopt;
}

long long winbind_uid(const std::string &netbios, const std::string &user) {
  if (!acceptable_account_part(netbios) || !acceptable_account_part(user)) {
    throw Failure("Refusing the account name " + repr(netbios + "\\" + user));
  }
  // The joined name is one argument of its own, and a run that fails is reported with both output
  // streams, cut to 300 characters.
  auto r = common_utils::run_command({{"wbinfo", "-i", netbios + "\\" + user}, "", std::chrono::seconds(60)});
  if (!r.ok()) {
    throw Failure("wbinfo -i " + repr(netbios + "\\" + user) + " failed (" + r.failure() + "): " +
                  printable(common_utils::strip(r.out + r.err), 300));
  }
  return uid_from_wbinfo(r.out);
}

std::optional<std::string> CloudDirectory::user_id(const std::string &cloud_user) const {
  // The domain is typed by the operator: it may name a host, never a path or credentials.
  if (!common_utils::is_plain_host(domain)) throw Failure("Invalid cloud domain " + repr(domain));
  HttpRequest r;
  // For anna the filter reads username eq "anna" before it is URL-encoded.
  r.url = "https://" + domain + "/api/v2/users?filter=" + common_utils::url_encode("username eq \"" + cloud_user + "\"");
  r.user = admin;
  r.password = password;
  common_utils::HttpResponse answer;
  try {
    answer = common_utils::http_request(r);
  } catch (const common_utils::NetworkError &e) {
    throw Failure("Request to the cloud user directory failed: " + std::string(e.what()));
  }
  if (answer.status != 200) {
    throw Failure("The cloud user directory answered with HTTP status " + std::to_string(answer.status));
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in the same Failure as an unexpected structure.
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  if (!value.is_object() || !value.contains("resources") || !value["resources"].is_array()) {
    throw Failure("Unexpected answer of the cloud user directory: " + printable(answer.body, 200));
  }
  const auto &resources = value["resources"];
  if (resources.empty()) return std::nullopt;
  if (!resources[0].is_object() || !resources[0].contains("id")) {
    throw Failure("Unexpected answer of the cloud user directory: " + printable(answer.body, 200));
  }
  const auto &id = resources[0]["id"];
  // A numeric id such as 1234 becomes the text 1234, so callers get a string either way.
  return id.is_string() ? id.get<std::string>() : id.dump();
}

void reset_all_permissions(const std::string &service_password, const std::string &base) {
  HttpRequest r;
  r.method = HttpRequest::Method::Post;
  r.url = base + "/mapping/do_reset_all_perms";
  r.user = kServiceAccount;
  r.password = service_password;
  r.timeout_seconds = 300;
  try {
    common_utils::http_request(r);
  } catch (const common_utils::NetworkError &e) {
    throw Failure("Could not ask the local web service to reset all permissions: " + std::string(e.what()));
  }
}

}  // namespace admapper
