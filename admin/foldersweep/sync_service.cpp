/*
 * Fetches answers from the synchronisation service with libcurl and turns the JSON into plain
 * values. get() hands back a body only after a complete transfer with a 2xx status and throws
 * Failure otherwise; parse() then rejects text that is not JSON, and the callers check its shape.
 * Curl's callbacks tie a transfer to the string that gathers the body and to the stop flag, which
 * the object holds by reference, so the flag must outlive it.
 */
#include "sync_service.hpp"

#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "selection.hpp"
#include "tool_log.hpp"

namespace foldersweep {

namespace {

size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *body = static_cast<std::string *>(user);
  // Returning a count other than the one delivered makes curl abort the transfer, which get() then
  // reports as a Failure.
  if (body->size() > (64u << 20)) return 0;  // far beyond any selection: refuse rather than grow
  body->append(data, size * count);
  return size * count;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl abort the transfer, so a set flag ends a request that is already
  // under way.
  return *static_cast<const volatile std::sig_atomic_t *>(user) ? 1 : 0;
}

nlohmann::json parse(const std::string &path, const std::string &body) {
  // With exceptions turned off, bad input comes back as a discarded value and can be reported as a
  // Failure.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    throw Failure("The synchronisation service's answer to " + path + " is not JSON: " + common_utils::printable(body, 200));
  }
  return value;
}

}  // namespace

std::string SyncService::get(const std::string &path) const {
  // A function-local static, so the global set-up runs once and later calls reuse its result.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) throw Failure("Cannot start an HTTP request");
  std::string url = base_ + path, body;
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the service is local: never through a proxy
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Curl calls the progress function only while NOPROGRESS is 0; otherwise the stop flag would go
  // unread.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::sig_atomic_t *>(&stop_));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    throw Failure("Request to the synchronisation service " + url + " failed: " + (*errbuf ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw Failure("The synchronisation service answered " + url + " with HTTP status " + std::to_string(status));
  }
  return body;
}

std::vector<std::string> SyncService::selected_folders() const {
  auto value = parse("/get_sync_folders", get("/get_sync_folders"));
  if (!value.is_array()) throw Failure("The synchronisation service's list of selected folders is not a list");
  std::vector<std::string> out;
  for (const auto &item : value) {
    if (!item.is_string()) throw Failure("The synchronisation service's list of selected folders holds a non-text entry");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string SyncService::sync_type() const {
  auto value = parse("/do_get_sync_status", get("/do_get_sync_status"));
  if (!value.is_object()) throw Failure("The synchronisation service's status is not an object");
  auto it = value.find("sync_type");
  if (it == value.end() || it->is_null()) return "off";
  // A value that is not text is returned as its JSON form, so the number 2 becomes "2".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void SyncService::sync_remote_folders() const { get("/sync_remote_folders"); }

}  // namespace foldersweep
