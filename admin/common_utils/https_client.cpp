/*
 * Sends one GET or form POST through libcurl and returns status and body. http_request first
 * refuses URLs that are neither HTTPS nor loopback HTTP, then encodes the form with url_encode,
 * sets the options and performs the transfer, while collect gathers the body under a size limit.
 * is_plain_host is a separate check for callers that build a URL from a host name.
 */
#include "https_client.hpp"

#include <memory>

#include <curl/curl.h>

namespace common_utils {

namespace {

constexpr size_t kMaxBody = 16u << 20;

size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *body = static_cast<std::string *>(user);
  // Returning a count other than size * count makes libcurl abort, so http_request reports an
  // oversized body as a NetworkError.
  if (body->size() + size * count > kMaxBody) return 0;  // refuse rather than grow without end
  body->append(data, size * count);
  return size * count;
}

bool is_loopback_http(const std::string &url) {
  // The ':' or '/' ending each prefix keeps out longer names that merely begin with localhost;
  // localhost and [::1] match only with a ':' after them.
  for (const char *prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://[::1]:"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string url_encode(const std::string &text) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127: byte 0xC3 becomes %C3, and a
  // blank becomes %20.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_plain_host(const std::string &host) {
  if (host.empty() || host.size() > 255) return false;
  std::string name = host, port;
  if (name[0] == '[') {
    auto close = name.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (size_t i = 1; i < close; ++i) {
      char c = name[i];
      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    std::string rest = name.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
  } else {
    // An unbracketed IPv6 address fails in this branch: ::1 leaves an empty name, and fe80::1
    // leaves the port text ":1", which is not all digits.
    auto colon = name.find(':');
    if (colon != std::string::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
      if (port.empty()) return false;
    }
    if (name.empty() || name.front() == '.' || name.front() == '-') return false;
    for (char c : name) {
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
  }
  for (char c : port) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  // The five-digit limit is tested first so that stol cannot overflow; 65535 passes, 0 and 65536
  // do not.
  return port.empty() || (port.size() <= 5 && std::stol(port) > 0 && std::stol(port) < 65536);
}

HttpResponse http_request(const HttpRequest &request) {
  if (request.url.rfind("https://", 0) != 0 && !is_loopback_http(request.url)) {
    throw NetworkError("Refusing a request that is neither HTTPS nor to the loopback address");
  }
  // Runs once per process; if it fails, this and later requests throw.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(initialised ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) throw NetworkError("Cannot start an HTTP request");
  CURL *h = curl.get();
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string form;
  for (const auto &[name, value] : request.form) {
    if (!form.empty()) form += '&';
    form += url_encode(name) + "=" + url_encode(value);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps proxy settings from the environment out of loopback requests.
  if (is_loopback_http(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!request.user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so form must stay alive and unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // errbuf can stay empty on failure, hence the general text as a fallback. A status such as 404
  // or 500 is not a failure here: it comes back in response.status.
  if (rc != CURLE_OK) throw NetworkError(*errbuf ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace common_utils
