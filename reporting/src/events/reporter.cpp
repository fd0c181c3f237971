/*
 * Posts stored events as JSON over HTTPS and moves a persisted cursor forward once a post is
 * accepted. ReportEvents loads the cursor, then calls tick after each wait; tick reads a batch
 * from the cursor on and hands it to sendEvents, which gathers the token, client id, URL and agent
 * text for one request. Token, client id and URL are read afresh from the configuration database
 * each time, so changed settings apply from the next round. Failures travel upwards as SendError,
 * gaining a prefix on the way; tick logs them and leaves the cursor alone, so the same position is
 * read again.
 */
#include "reporter.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <sys/utsname.h>

#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <uuid/uuid.h>

#include "shell.hpp"

namespace events {

namespace {

constexpr const char *kProduct = "YDK";
constexpr const char *kRevision = "ZRT/300000";

std::string new_request_id() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Header values come from files written by other programs: refuse anything that could end the
// header line early.
void check_header_value(const char *name, const std::string &value) {
  // NUL is refused as well, because the finished line goes to curl as a C string and would be cut
  // there.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') throw SendError(std::string("Invalid value for header ") + name);
  }
}

std::string trim_nul(const char *s) {
  std::string v(s);
  size_t b = v.find_first_not_of('\0'), e = v.find_last_not_of('\0');
  return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

// "204 No Content" and the headers, from the response's header lines.
struct Response {
  std::string status;
  // A repeated header keeps all its values in order of arrival. Names are stored as received, so a
  // lookup is case-sensitive.
  std::map<std::string, std::vector<std::string>> headers;
};

// libcurl calls this once per header line with data that has no terminating NUL, hence the
// explicit length. Returning anything but the full size would abort the transfer.
size_t on_header(char *data, size_t size, size_t n, void *user) {
  auto *r = static_cast<Response *>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 204 No Content" leaves "204 No Content".
    size_t sp = line.find(' ');
    r->status = sp == std::string::npos ? "" : line.substr(sp + 1);
    r->headers.clear();  // a new response (after 100 Continue or a redirect)
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value of blanks only, the search gives npos and erase then removes the whole text,
    // leaving an empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    r->headers[line.substr(0, colon)].push_back(value);
  }
  return size * n;
}

// Without a write callback libcurl would print the body to standard output. Reporting every byte
// as consumed keeps the transfer going.
size_t discard_body(char *, size_t size, size_t n, void *) { return size * n; }

// A non-zero result makes curl abandon the transfer, so a closed stop signal ends a running post
// without waiting for the total time-out.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopSignal *>(user)->closed() ? 1 : 0;
}

// Log form of a header map: A with values 1 and 2 and B with value 3 give "map[A:[1 2] B:[3]]".
std::string map_text(const std::map<std::string, std::vector<std::string>> &m) {
  std::string out = "map[";
  bool first = true;
  for (const auto &[k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

std::once_flag g_curl_once;

}  // namespace

Reporter::Reporter(EventDB &db, const StopSignal &stop, ReporterOptions options)
    : db_(db), stop_(stop), options_(std::move(options)) {
  // curl's global set-up must run once per process, however many reporters are built.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Uses the first row of the table and ignores others. Each way out closes the connection, and
// finalizes the statement first where one exists, since sqlite3_close refuses a connection with
// open statements.
ConfigData Reporter::GetConfigDbData() const {
  auto fail = [](const std::string &why) { return SendError("Failed to get config data: " + why); };
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(options_.config_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message and has to be closed.
    // It is null only when memory ran out. The text is copied before the close.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw fail("unable to open database file " + options_.config_db + ": " + why);
  }
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT client_id, url, access_token, user FROM configuration", -1, &s, nullptr) !=
      SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw fail(why);
  }
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    // Running out of rows is not an SQLite error, so sqlite3_errmsg would have nothing useful to
    // say here.
    std::string why = rc == SQLITE_DONE ? "sql: no rows in result set" : sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    throw fail(why);
  }
  // Copies a column by pointer and length, so embedded NULs survive; SQL NULL becomes an empty
  // string. The copy is needed because the pointer dies with the statement.
  auto col = [&](int i) {
    const void *p = sqlite3_column_blob(s, i);
    return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
  };
  // The struct puts user before accessToken while the query returns them the other way round,
  // hence 3 before 2.
  ConfigData c{col(0), col(1), col(3), col(2)};
  sqlite3_finalize(s);
  sqlite3_close(db);
  return c;
}

std::string Reporter::GetAccessToken() const {
  try {
    ConfigData c = GetConfigDbData();
    auto settings = secure_storage::CryptoSettings::load(options_.crypto_conf);
    std::string key = secure_storage::get_key(settings, options_.crypt_file);
    std::string plain;
    {
      // The cipher lives only inside this block, and the key text is wiped as soon as the cipher
      // has been built from it.
      secure_storage::TokenCipher cipher(settings, key);
      secure_storage::wipe(key);
      // The tag is checked too: a damaged or forged value never reaches the cloud.
      plain = cipher.decrypt(c.accessToken);
    }
    // Just the first kTokenLength bytes count: 40 decrypted bytes yield the first 36, while 35 are
    // refused.
    if (plain.size() < kTokenLength) {
      secure_storage::wipe(plain);
      throw SendError("stored token is shorter than " + std::to_string(kTokenLength) + " bytes");
    }
    std::string token = plain.substr(0, kTokenLength);
    secure_storage::wipe(plain);
    return token;
  } catch (const std::runtime_error &e) {
    throw SendError(std::string("Failed to get access token: ") + e.what());
  }
}

// Joins the tenant from the user name to the domain of the configured URL. User "u@t1@x" gives
// "t1", the part between the first and second @; URL "a.b.c" loses everything up to its first dot,
// so the result is "t1.b.c" behind the https scheme. Cutting at the first dot also drops any
// scheme the URL had.
std::string Reporter::GetBaseUrl() const {
  try {
    ConfigData c = GetConfigDbData();
    size_t at = c.user.find('@');
    if (at == std::string::npos) throw SendError("user " + c.user + " has no tenant");
    size_t at2 = c.user.find('@', at + 1);
    std::string host = c.user.substr(at + 1, at2 == std::string::npos ? std::string::npos : at2 - at - 1);
    size_t dot = c.baseUrl.find('.');
    if (dot == std::string::npos) throw SendError("url " + c.baseUrl + " has no domain");
    return "https://" + host + "." + c.baseUrl.substr(dot + 1);
  } catch (const SendError &e) {
    throw SendError(std::string("Failed to get base ULR: ") + e.what());
  }
}

// The configuration is read twice, here for the client id in the path and again inside GetBaseUrl.
// An empty client id is not refused here; sendEvents calls getClientID first, which does that.
std::string Reporter::getEventsURL() const {
  ConfigData c;
  try {
    c = GetConfigDbData();
  } catch (const SendError &e) {
    throw SendError(std::string("Failed to get events URL, ") + e.what());
  }
  std::string base;
  try {
    base = GetBaseUrl();
  } catch (const SendError &e) {
    throw SendError(std::string("Failed to get events URL: ") + e.what());
  }
  return base + "/rest/public/1.0/device/" + c.clientId + "/events";
}

std::string Reporter::getClientID() const {
  ConfigData c = GetConfigDbData();
  if (c.clientId.empty()) throw SendError("Client ID is not available");
  return c.clientId;
}

// Missing details don't stop a report: a failed version query or uname leaves its parts empty, and
// an unset LANG is written as "Unknown".
std::string Reporter::getUserAgent() const {
  std::string version;
  try {
    // The single quotes keep bash from expanding ${Version}, which is a placeholder for dpkg-query
    // itself.
    version = RunShell("dpkg-query -W -f '${Version}' zrt");
  } catch (const ShellError &e) {
    spdlog::warn("Failed to get ZRT version. Error: {}", e.what());
  }
  const char *lang_env = std::getenv("LANG");
  std::string lang = lang_env ? std::string(lang_env) : "Unknown";
  // "en_US.UTF-8" becomes "en_US"; without a dot the whole text stays.
  if (lang_env) lang = lang.substr(0, lang.find('.'));
  std::string sys, rel, machine;
  struct utsname u{};
  if (::uname(&u) == 0) {
    sys = trim_nul(u.sysname);
    rel = trim_nul(u.release);
    machine = trim_nul(u.machine);
  } else {
    spdlog::warn("Failed to get uname data. Error: {}", std::strerror(errno));
  }
  return "Kalvor/" + version + " (ZRT; 300000; " + lang + "; " + sys + "; " + rel + "; " + machine + ")";
}

// Builds the JSON by hand: text goes through json_quote, while the result of encode_properties is
// inserted as it is and so must already be a JSON value. An empty batch gives an empty events
// array.
std::string Reporter::EncodeReport(const std::vector<Event> &batch) {
  std::string out = "{\"product\":" + json_quote(kProduct) + ",\"events\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    const Event &e = batch[i];
    if (i) out += ',';
    out += "{\"module\":" + json_quote(e.Module) + ",\"event\":" + json_quote(e.Name) +
           ",\"properties\":" + encode_properties(e.properties) +
           ",\"event_datetime\":" + json_quote(rfc3339_utc(e.Timestamp)) + "}";
  }
  return out + "]}";
}

void Reporter::sendEvents(const std::vector<Event> &batch) {
  std::string token;
  try {
    token = GetAccessToken();
  } catch (const SendError &e) {
    // The detailed cause goes to the log here; the caller gets only the general text.
    spdlog::error("{}", e.what());
    throw SendError("Access token is not available");
  }
  std::string auth = "OAUTH oauth_token=" + token + ",oauth_version=2.0";
  secure_storage::wipe(token);
  // Clears auth on every way out of the function, exceptions included.
  struct Wiper {
    std::string &s;
    ~Wiper() { secure_storage::wipe(s); }
  } wipe_auth{auth};

  std::string client_id, url;
  try {
    client_id = getClientID();
  } catch (const SendError &e) {
    throw SendError(std::string("Client ID unknown: ") + e.what());
  }
  try {
    url = getEventsURL();
  } catch (const SendError &e) {
    throw SendError(std::string("Failed to get events endpoint: ") + e.what());
  }
  std::string body = EncodeReport(batch);
  spdlog::info("Sending data to {}", url);
  spdlog::debug("Data to send: {}", body);

  const std::string agent = getUserAgent();
  // The request id is new for each call, so a batch sent again carries a different one.
  const std::vector<std::pair<const char *, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Kalvor-Client-Id", client_id},
      {"X-Kalvor-Request-Id", new_request_id()}, {"Kalvor-Client-Revision", kRevision},
      {"Kalvor-Action-Source", kProduct},     {"Authorization", auth},
      {"User-Agent", agent}};
  std::map<std::string, std::vector<std::string>> shown;
  curl_slist *list = nullptr;
  // Holds a reference to the pointer because list is still null here; the guard must free the list
  // that the appends below build.
  struct ListFree {
    curl_slist *&l;
    ~ListFree() {
      // The list holds the token: clear each entry before freeing it.
      for (curl_slist *p = l; p; p = p->next) std::memset(p->data, 0, std::strlen(p->data));
      curl_slist_free_all(l);
    }
  } free_list{list};
  for (const auto &[name, value] : headers) {
    check_header_value(name, value);
    std::string line = std::string(name) + ": " + value;
    list = curl_slist_append(list, line.c_str());
    secure_storage::wipe(line);
    if (!list) throw SendError("Failed to send data: out of memory");
    // The debug log shows the Authorization header masked.
    shown[name].push_back(std::string(name) == "Authorization" ? "***" : value);
  }
  // No 100-continue round trip, and no Accept header the endpoint never asked for.
  list = curl_slist_append(list, "Expect:");
  // A header name with a colon and nothing after it tells curl to leave out the header it would
  // add itself.
  list = curl_slist_append(list, "Accept:");
  spdlog::debug("Request Headers: {}", map_text(shown));

  // Declared after the list guard, so the handle is cleaned up before the header list it points to
  // is freed.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw SendError("Failed to send data: cannot create an HTTP handle");
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body must stay alive and unchanged until the
  // transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, beyond being validly signed.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options_.total_timeout_s);
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  // curl calls the progress callback only when this is 0; without it the stop signal would go
  // unnoticed during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // errbuf starts zeroed, so a non-empty one means curl wrote a more specific message than the
    // general text for rc.
    throw SendError(std::string("Failed to send data: Post \"") + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // curl reports success for any complete HTTP answer, error statuses included, so the code needs
  // its own check.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  spdlog::info("Response Status: {}. Response Headers: {}\n", resp.status.empty() ? std::to_string(code) : resp.status,
               map_text(resp.headers));
  // Redirects are not followed, so a 3xx answer also counts as a failure and the cursor stays put.
  if (code != 200 && code != 202 && code != 204) {
    throw SendError("Failed to send data. Response code: " + std::to_string(code));
  }
  spdlog::info("Data successfully sent to CFS");
}

// Nothing stored, or a failed read, starts at the current event count and so skips the existing
// backlog. A stored value that is no valid number starts at 0 instead.
void Reporter::load_cursor() {
  std::string stored;
  try {
    stored = db_.ReadDeviceInfo(kCursorKey);
  } catch (const DbError &) {
    stored.clear();
  }
  if (stored.empty()) {
    spdlog::debug("Unknown number of already sent events. Start reporting of the new events");
    try {
      cursor_ = db_.GetEventsCount();
    } catch (const DbError &e) {
      spdlog::warn("Failed to get the total number of events in the database: {}", e.what());
      cursor_ = 0;
    }
    return;
  }
  // 20 digits is the length of the largest uint64_t, 18446744073709551615. The digit check is
  // needed because strtoull would accept leading blanks and signs, turning "-1" into a huge value.
  bool ok = stored.size() <= 20;
  for (char c : stored) ok = ok && c >= '0' && c <= '9';
  // strtoull leaves errno alone on success, so an old ERANGE would otherwise reject a good value.
  // Twenty nines pass the shape check and are caught only by ERANGE.
  errno = 0;
  uint64_t v = ok ? std::strtoull(stored.c_str(), nullptr, 10) : 0;
  if (!ok || errno == ERANGE) {
    spdlog::warn("Failed to determine the number of already sent events: strconv.ParseUint: parsing \"{}\": invalid syntax",
                 stored);
    cursor_ = 0;
    return;
  }
  cursor_ = v;
}

void Reporter::tick() {
  std::vector<Event> batch;
  try {
    batch = db_.ReadEvents(cursor_);
  } catch (const DbError &e) {
    spdlog::error("Error reading events from database for sending: {}", e.what());
    return;
  }
  if (batch.empty()) return;
  try {
    sendEvents(batch);
  } catch (const SendError &e) {
    spdlog::error("Error sending events: {}", e.what());
    return;
  }
  spdlog::debug("Sent events: {}", batch.size());
  // Reached only when sendEvents did not throw: a cursor of 10 and a batch of 3 give 13.
  cursor_ += batch.size();
  try {
    // A failed store does not undo the advance in memory. The next successful store writes the
    // full total; a restart before that resumes from the older value.
    db_.StoreDeviceInfo(kCursorKey, std::to_string(cursor_));
  } catch (const DbError &) {
  }
}

void ReportEvents(const StopSignal &stop, EventDB &db, Interval interval, ReporterOptions options) {
  if (!interval_usable(interval, "the events reporter")) return;
  Reporter reporter(db, stop, std::move(options));
  // Must come before the loop, since a fresh reporter's cursor is 0. The first tick follows one
  // full wait, and the loop ends when wait_for returns true.
  reporter.load_cursor();
  spdlog::info("Start events reporting loop with interval {} seconds", seconds_of(interval));
  while (!stop.wait_for(interval)) reporter.tick();
}

}  // namespace events
