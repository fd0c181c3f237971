/*
 * Maps a local user to a cloud user, or resets permissions, by posting forms to an appliance over
 * HTTPS. map_user() works in three steps that depend on each other: it looks up the user's uid,
 * reads the present count of mapped users, then saves the mapping and compares the new count with
 * the old one. Requests go through post(), which carries the object's credentials each time.
 * Network errors are caught in the public methods, logged and turned into a plain result, so the
 * caller can go on with its next entry.
 */
#include "web_interface.hpp"

#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "file_ops.hpp"
#include "https_client.hpp"
#include "tool_log.hpp"

namespace idmapper {

using common_utils::HttpRequest;
using common_utils::HttpResponse;
using common_utils::NetworkError;
using common_utils::printable;
using nlohmann::json;

namespace {

// Bad JSON gives a discarded value instead of an exception. is_object() is false for it, so the
// callers' shape checks cover broken answers too.
json parse(const std::string &body) { return json::parse(body, nullptr, false); }

std::optional<long long> mapped_users(const json &data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("mapped_users");
  if (it == data.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_string()) {
    try {
      size_t used = 0;
      long long n = std::stoll(it->get<std::string>(), &used);
      // stoll stops at the first character that is not a digit, so the used length must match the
      // whole text: "12" gives 12, but "12 users" uses 2 of 8 characters and gives no count. Text
      // that is no number, or is out of range, throws and also ends as no count.
      if (used == it->get<std::string>().size()) return n;
    } catch (const std::exception &) {
    }
  }
  return std::nullopt;
}

std::string text_of(const json &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

// The default password counts only when the entry has none of its own; an empty user name stands
// for the service account.
WebInterface::WebInterface(const std::string &ip, const std::string &username, const std::string &password,
                           const std::string &default_password)
    : ip_(ip), user_(username.empty() ? kServiceAccount : username),
      password_(password.empty() ? default_password : password) {}

namespace {

HttpResponse post(const std::string &ip, const std::string &user, const std::string &password, const char *path,
                  std::vector<std::pair<std::string, std::string>> form = {}) {
  // The address comes from the input file: it may name a host, never a path, a query or
  // credentials of its own.
  if (!common_utils::is_plain_host(ip)) throw NetworkError("'" + printable(ip, 100) + "' is not a host address");
  HttpRequest r;
  r.method = HttpRequest::Method::Post;
  r.url = "https://" + ip + path;
  r.user = user;
  r.password = password;
  r.form = std::move(form);
  return common_utils::http_request(r);
}

}  // namespace

bool WebInterface::map_user(const std::string &lname, const std::string &cname) const {
  const std::string shown_l = printable(lname), shown_c = printable(cname);
  std::string uid;
  try {
    auto r = post(ip_, user_, password_, "/mapping/userslist", {{"term", lname}, {"state", "unmapped"}});
    if (r.status != 200) {
      spdlog::error("UID fetch for '{}' failed with HTTP {}", shown_l, r.status);
      return false;
    }
    json answer = parse(r.body);
    const json *total = answer.is_object() && answer.contains("iTotalRecords") ? &answer["iTotalRecords"] : nullptr;
    // A missing count is treated like zero, and zero may arrive as a number or as text. Once past
    // this test, answer is known to be an object.
    bool none = !total || (total->is_number() && total->get<double>() == 0) || (total->is_string() && common_utils::strip(total->get<std::string>()) == "0");
    if (none) {
      spdlog::warn("User '{}' already mapped or nonexistent", shown_l);
      return false;
    }
    // The array must be known to be non-empty before its first element is taken; null stands for
    // no usable record.
    const json *first = answer.contains("aaData") && answer["aaData"].is_array() && !answer["aaData"].empty()
                            ? &answer["aaData"][0] : nullptr;
    if (!first || !first->is_object() || !first->contains("localUserName") || !first->contains("localUserUid")) {
      spdlog::error("UID fetch for '{}' gave an unexpected answer: {}", shown_l, printable(r.body, 200));
      return false;
    }
    std::string retrieved = listed_name(text_of((*first)["localUserName"]));
    // Only the first record is looked at, and its name must equal the input exactly, case
    // included. Without this test a search that returned a different user first would map that
    // user's uid.
    if (retrieved != lname) {
      spdlog::error("Name mismatch: retrieved '{}', input '{}'", printable(retrieved), shown_l);
      return false;
    }
    // The uid may be a JSON number or text; text_of() turns 1001 and "1001" into the same string.
    uid = common_utils::strip(text_of((*first)["localUserUid"]));
  } catch (const NetworkError &e) {
    spdlog::error("Network error retrieving uid for '{}': {}", shown_l, printable(e.what()));
    return false;
  }

  std::optional<long long> before;
  try {
    // Posted without form fields; only the mapped_users count is taken from the answer, as the
    // starting point for the comparison after the save. It has to be read before the mapping is
    // posted.
    auto r = post(ip_, user_, password_, "/mapping/do_save_mapping");
    if (r.status != 200) {
      spdlog::error("Pre-map count procedure failed with HTTP {}", r.status);
      return false;
    }
    json answer = parse(r.body);
    if (answer.is_object() && answer.contains("data")) before = mapped_users(answer["data"]);
  } catch (const NetworkError &e) {
    spdlog::error("Error fetching existing mapped-user count: {}", printable(e.what()));
    return false;
  }

  try {
    // The uid is part of the field name: uid 1001 is sent as "mapping_1001" with the cloud name as
    // its value.
    auto r = post(ip_, user_, password_, "/mapping/do_save_mapping", {{"mapping_" + uid, cname}});
    if (r.status != 200) {
      spdlog::error("Mapping POST failed with HTTP {}", r.status);
      return false;
    }
    json answer = parse(r.body);
    // Only the JSON value true counts; the text "true" or the number 1 is taken as a refusal.
    bool status = answer.is_object() && answer.contains("status") && answer["status"] == true;
    if (status) {
      // Both counts are needed for success: 41 before requires 42 after, and a count that could
      // not be read gives false.
      auto after = answer.contains("data") ? mapped_users(answer["data"]) : std::nullopt;
      // Exactly one more mapped user: anything else means another mapping changed as well.
      if (before && after && *after == *before + 1) return true;
      spdlog::debug("Mapped-user count went from {} to {} for '{}' -> '{}'", before ? std::to_string(*before) : "?",
                    after ? std::to_string(*after) : "?", shown_l, shown_c);
      return false;
    }
    std::string message;
    // In a refusal, data is read as a list whose first object holds the message. Each level is
    // checked before it is indexed, and an answer of another shape leaves the message empty.
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array() && !answer["data"].empty() &&
        answer["data"][0].is_object() && answer["data"][0].contains("message")) {
      message = text_of(answer["data"][0]["message"]);
    }
    spdlog::warn("Mapping failure/remap: '{}'", printable(message));
    return false;
  } catch (const NetworkError &e) {
    spdlog::error("Network error mapping user '{}': {}", shown_l, printable(e.what()));
    return false;
  }
}

void WebInterface::reset_all_permissions() const {
  try {
    auto r = post(ip_, user_, password_, "/mapping/do_reset_all_perms");
    // Any 2xx status is accepted here, while map_user() insists on 200 because it needs the
    // answer's body. The outcome is only logged, so the caller goes on to the next appliance
    // either way.
    if (r.status >= 200 && r.status < 300) {
      spdlog::info("Reset permissions on DV {}", printable(ip_));
    } else {
      spdlog::error("Reset permissions failed on DV {} with HTTP {}", printable(ip_), r.status);
    }
  } catch (const NetworkError &e) {
    spdlog::error("Network error resetting permissions on DV {}: {}", printable(ip_), printable(e.what()));
  }
}

}  // namespace idmapper
