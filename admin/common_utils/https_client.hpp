// Requests of the administration tools to web services: an appliance's web interface or a
// cloud directory over HTTPS (certificate verified against the system's trusted certificates),
// or a service on the loopback address over plain HTTP. Credentials travel only inside the
// request, never in a URL, an argument list or an error text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace common_utils {

// The request did not get an HTTP answer (name, connection, TLS or certificate failure).
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  enum class Method { Get, Post } method = Method::Get;
  std::string url;
  std::string user, password;  // basic authentication when user is not empty
  // POST: sent as an URL-encoded form (an empty list sends an empty body, Content-Length 0).
  std::vector<std::pair<std::string, std::string>> form;
  long timeout_seconds = 60;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Follows no redirect; a body over 16 MiB is a NetworkError. Only https, and http to a
// loopback address, are allowed.
HttpResponse http_request(const HttpRequest &request);

// Percent-encoding of a query or form value (RFC 3986 unreserved characters kept).
std::string url_encode(const std::string &text);

// True for a host name, an IPv4 address or a bracketed IPv6 address, optionally with ":port":
// nothing that could add a path, a query, credentials or another scheme to a URL.
bool is_plain_host(const std::string &host);

}  // namespace common_utils
