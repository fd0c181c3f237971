// The reporter against a real local HTTPS endpoint whose test CA is trusted inside the sandbox
// and whose tenant host name resolves to 127.0.0.1 through the sandbox's /etc/hosts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "reporter.hpp"
#include "test_env.hpp"

using events::Event;
using nlohmann::json;

namespace {

// The same text is encrypted into the configuration database, expected in the Authorization header
// and searched for in the log, so one constant ties the three checks together.
const std::string kToken = "0b6d2f0e-8e54-4c1a-9a3b-55c1f0d7e2a9";
const std::string kCryptKey = "3kTMd9x2QfnB7PwYcZr8Lh";
// Kept as hex because crypto.conf takes it in that form. The fallback test turns these 64 digits
// back into 32 raw bytes before encrypting with them.
const std::string kFallbackHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Goes both into crypto.conf and into the reference script's arguments. The two must agree, or the
// reporter could not read the tokens made here.
const std::string kCounterHex = "0123456789abcdeffedcba9876543210";

std::string hex(const std::string &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give valid table indexes. Byte 0xe9
  // becomes d[14] and d[9], "e9"; as a signed char the shift could yield a negative index.
  for (unsigned char c : b) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

std::string unhex(const std::string &h) {
  std::string out;
  // Takes two digits per byte, so "0f1e" gives the bytes 0x0f and 0x1e. An odd last digit is
  // ignored, empty input gives an empty string, and a pair that does not start with a hex digit
  // makes std::stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The stored token as the synchronisation service writes it, made by the independent
// implementation rather than by the code under test.
std::string encrypt_with_reference(const std::string &key, const std::string &plain) {
  std::string out;
  // Key and plaintext travel as hex, since a command-line argument cannot hold a zero byte. The
  // two labels must equal enc_label and auth_label in the crypto.conf that SetUpTestSuite writes.
  kvtest::run({"/usr/bin/python3", kvtest::source_dir() + "/tests/unit/secure_storage/token_layout_ref.py", "encrypt",
               hex(key), "xqz", "vwpk", kCounterHex, hex(plain)},
              &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return unhex(out);
}

// Deletes the old database first, so CREATE TABLE cannot meet an existing table and the result
// holds exactly one row. Tests call it again between ticks to change the configuration under a
// living reporter. A failed ASSERT leaves this function but not the test that called it.
void write_config_db(const std::string &client_id, const std::string &url, const std::string &token_blob,
                     const std::string &user) {
  ::mkdir("/kalvor/.conf", 0700);
  ::unlink(events::kConfigDb);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(events::kConfigDb, &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE configuration (client_id TEXT, url TEXT, access_token BLOB, user TEXT, other TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO configuration VALUES (?, ?, ?, ?, 'x')", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, client_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, url.c_str(), -1, SQLITE_TRANSIENT);
  // The blob is bound with its explicit length because ciphertext may contain zero bytes; the text
  // columns use -1 and end at their terminator.
  sqlite3_bind_blob(s, 3, token_blob.data(), static_cast<int>(token_blob.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, user.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Certificates and the HTTPS endpoint are made once and shared by the suite, while the event
// database, stop signal and log capture are new for each test. The tests steer the endpoint and
// read its results through files in the certificate directory.
class Reporter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kvtest::in_sandbox());
    certs_ = new kvtest::TempDir();
    ASSERT_EQ(kvtest::run({"bash", fixture("make_test_ca.sh"), certs_->path(), "--trust", "tenant.example.test"}), 0);
    // Both names lead to the same local endpoint, but the certificate is requested for
    // tenant.example.test alone. That lets wrong.example.test reach a live server and still fail
    // the host name check.
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 tenant.example.test wrong.example.test\n";
    ::mkdir("/etc/kalvor", 0755);
    kvtest::write_file("/etc/kalvor/crypto.conf",
                       "[crypto]\nfallback_key = " + kFallbackHex + "\nenc_label = xqz\nauth_label = vwpk\n"
                       "counter_block = " + kCounterHex + "\nkeyring_iv = 000102030405060708090a0b0c0d0e0f\n", 0600);
    // The certificate and key must exist before this start. The remaining paths are the channel to
    // the endpoint: requests.jsonl is read by requests(), status is written by status(), and hold
    // keeps an answer back while it exists.
    server_ = new ChildProcess({"/usr/bin/python3", fixture("https_sink.py"), *certs_ / "server.crt",
                                *certs_ / "server.key", "443", *certs_ / "requests.jsonl", *certs_ / "status",
                                *certs_ / "ready", *certs_ / "hold"});
    // Waits up to 15 seconds for the ready file, so that the first test does not connect too
    // early.
    ASSERT_TRUE(kvtest::wait_until([] { return kvtest::exists(*certs_ / "ready"); }, 15000));
  }
  static void TearDownTestSuite() {
    // The endpoint goes first because it works on files inside the directory that is deleted next.
    delete server_;
    delete certs_;
  }

  void SetUp() override {
    ::unlink((*certs_ / "requests.jsonl").c_str());
    ::unlink((*certs_ / "status").c_str());
    ::mkdir("/kalvor/.conf", 0700);
    // Written again for each test, because the fallback test removes it.
    kvtest::write_file(secure_storage::kCryptFile, kCryptKey, 0600);
    // The host of a request is built from both values: the part of the user after "@" takes the
    // place of the first label of the URL. "appliance@tenant" with cloud.example.test gives
    // tenant.example.test.
    write_config_db("dev-1234", "https://cloud.example.test", encrypt_with_reference(kCryptKey, kToken),
                    "appliance@tenant");
    db_ = std::make_unique<events::EventDB>(dir_ / "events.db");
  }

  // The code holds for later requests until the next call. SetUp removes the file, and without it
  // the endpoint answers 204.
  void status(int code) { kvtest::write_file(*certs_ / "status", std::to_string(code)); }

  // Reads the endpoint's record from the start on each call, one JSON object per line, so counts
  // add up over a test. If no request has arrived there is no file, the stream fails to open and
  // the result is empty.
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(*certs_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  // Gives the first header whose name matches exactly, including case. The marker for a missing
  // one lets a test compare against it directly.
  static std::string header(const json &req, const std::string &name) {
    for (const auto &h : req["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

  // Names count from 0 while event ids in a new database count from 1, so after store(120) the
  // event "e100" has id 101. Timestamps are one second apart.
  void store(int n, uint64_t first_ts = 1700000000) {
    for (int i = 0; i < n; ++i) {
      db_->StoreEvent("system", "e" + std::to_string(i), first_ts + static_cast<uint64_t>(i), {{"i", std::to_string(i)}});
    }
  }

  static kvtest::TempDir *certs_;
  static ChildProcess *server_;
  AgentLog log_;
  kvtest::TempDir dir_;
  events::StopSignal stop_;
  // Declared after dir_, so it is destroyed before the directory that holds its file.
  std::unique_ptr<events::EventDB> db_;
};

kvtest::TempDir *Reporter::certs_ = nullptr;
ChildProcess *Reporter::server_ = nullptr;

}  // namespace

TEST_F(Reporter, FreshDatabaseStartsAfterTheStoredEventsThenSendsNewOnes) {
  store(5);
  events::Reporter r(*db_, stop_);
  r.load_cursor();
  // With no stored cursor, loading starts at the newest event id, here 5. The backlog is therefore
  // skipped, and the tick below has nothing to send.
  EXPECT_EQ(r.cursor(), 5u);
  r.tick();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(r.cursor(), 5u);
  db_->StoreEvent("system", "late", 1700000100, {});
  r.tick();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["events"].size(), 1u);
  EXPECT_EQ(r.cursor(), 6u);
  EXPECT_EQ(db_->ReadDeviceInfo("last_sent_event"), "6");
  // A restart continues from the stored cursor.
  events::Reporter again(*db_, stop_);
  again.load_cursor();
  EXPECT_EQ(again.cursor(), 6u);
}

TEST_F(Reporter, AStopDuringARequestEndsItAndKeepsItsEventsForTheNextTry) {
  // A stored "0" marks the whole backlog as unsent. Without it load_cursor would start behind the
  // two events, as in a fresh database, and no request would be made.
  db_->StoreDeviceInfo("last_sent_event", "0");
  store(2);
  kvtest::write_file(*certs_ / "hold", "");  // the endpoint takes the request but does not answer
  events::Reporter r(*db_, stop_);
  r.load_cursor();
  std::thread sending([&] { r.tick(); });
  // The stop has to arrive while a request is open, so the test waits until the endpoint has
  // recorded it.
  ASSERT_TRUE(kvtest::wait_until([&] { return requests().size() == 1; }, 15000));
  const auto stopped = std::chrono::steady_clock::now();
  stop_.close();
  sending.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_EQ(r.cursor(), 0u);
  EXPECT_EQ(db_->ReadDeviceInfo("last_sent_event"), "0");
  EXPECT_TRUE(log_.has("Callback aborted")) << log_.text();

  ::unlink((*certs_ / "hold").c_str());
  // The first signal stays closed, so the second try needs one of its own.
  events::StopSignal running;
  events::Reporter again(*db_, running);
  again.load_cursor();
  again.tick();
  EXPECT_EQ(again.cursor(), 2u);
  // One request is the aborted one, the other its repetition.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Reporter, TheRequestCarriesExactlyTheSpecifiedBodyAndHeaders) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  db_->StoreDeviceInfo("last_sent_event", "0");
  db_->StoreEvent("system", "system_boot", 1700000000, {{"os_version", "12"}, {"boot_partition", "/dev/sda1"}});
  db_->StoreEvent("kalvor.service", "state_changed", 1700000060, {{"state", "<failed>"}});
  events::Reporter r(*db_, stop_);
  r.load_cursor();
  r.tick();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json &req = reqs[0];
  EXPECT_EQ(req["path"], "/rest/public/1.0/device/dev-1234/events");
  EXPECT_EQ(req["body"],
            R"({"product":"YDK","events":[{"module":"system","event":"system_boot","properties":)"
            R"({"boot_partition":"/dev/sda1","os_version":"12"},"event_datetime":"2023-11-14T22:13:20Z"},)"
            R"({"module":"kalvor.service","event":"state_changed","properties":{"state":"\u003cfailed\u003e"},)"
            R"("event_datetime":"2023-11-14T22:14:20Z"}]})");
  // The specified headers, in the order they were set.
  std::vector<std::string> order;
  // Headers outside the specified set, such as Host, are left out so that they cannot disturb the
  // order check. rfind with position 0 is a prefix test.
  for (const auto &h : req["headers"]) {
    std::string n = h[0];
    if (n == "Content-Type" || n.rfind("Kalvor-", 0) == 0 || n == "X-Kalvor-Request-Id" || n == "Authorization" ||
        n == "User-Agent") {
      order.push_back(n);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "Kalvor-Client-Id", "X-Kalvor-Request-Id",
                                             "Kalvor-Client-Revision", "Kalvor-Action-Source", "Authorization",
                                             "User-Agent"}));
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  EXPECT_EQ(header(req, "Kalvor-Client-Id"), "dev-1234");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(header(req, "X-Kalvor-Request-Id"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(header(req, "Kalvor-Client-Revision"), "ZRT/300000");
  EXPECT_EQ(header(req, "Kalvor-Action-Source"), "YDK");
  EXPECT_EQ(header(req, "Authorization"), "OAUTH oauth_token=" + kToken + ",oauth_version=2.0");
  struct utsname u{};
  ::uname(&u);
  // The language is LANG without its encoding suffix, so "en_US.UTF-8" gives "en_US"; the last
  // three parts are what uname reports for the running kernel.
  EXPECT_EQ(header(req, "User-Agent"), std::string("Kalvor/ (ZRT; 300000; en_US; ") + u.sysname + "; " + u.release +
                                           "; " + u.machine + ")");
  EXPECT_EQ(header(req, "Accept"), "<absent>");

  // The token appears nowhere in the log, and the debug log shows the header masked.
  std::string text = log_.text();
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_NE(text.find("Request Headers: map[Authorization:[***] Content-Type:[application/json]"), std::string::npos);
  EXPECT_NE(text.find("Sending data to https://tenant.example.test/rest/public/1.0/device/dev-1234/events"),
            std::string::npos);
  EXPECT_NE(text.find("Response Status: 204 No Content. Response Headers: map["), std::string::npos);
  EXPECT_NE(text.find("Data successfully sent to CFS"), std::string::npos);
  ::unsetenv("LANG");
}

TEST_F(Reporter, ARejectedBatchIsResentUnchangedAndAnAcceptedOneAdvancesTheCursor) {
  db_->StoreDeviceInfo("last_sent_event", "0");
  // More than one batch: a request takes at most 100 events, so 120 need two accepted requests, of
  // 100 and 20.
  store(120);
  events::Reporter r(*db_, stop_);
  r.load_cursor();
  status(500);
  r.tick();
  r.tick();
  EXPECT_EQ(r.cursor(), 0u);
  status(204);
  r.tick();
  EXPECT_EQ(r.cursor(), 100u);
  r.tick();
  EXPECT_EQ(r.cursor(), 120u);
  EXPECT_EQ(db_->ReadDeviceInfo("last_sent_event"), "120");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The first three requests are the two rejected ones and the accepted repetition. Their bodies
  // must match byte for byte, while the ids collected below must differ.
  EXPECT_EQ(reqs[0]["body"], reqs[1]["body"]);
  EXPECT_EQ(reqs[1]["body"], reqs[2]["body"]);
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["events"].size(), 100u);
  auto last = json::parse(reqs[3]["body"].get<std::string>())["events"];
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last[0]["event"], "e100");
  std::set<std::string> ids;
  for (const auto &q : reqs) {
    ids.insert(header(q, "X-Kalvor-Request-Id"));
    EXPECT_EQ(header(q, "Kalvor-Client-Revision"), "ZRT/300000");
    EXPECT_EQ(header(q, "Kalvor-Action-Source"), "YDK");
  }
  EXPECT_EQ(ids.size(), 4u) << "a new request id for every request";
  EXPECT_TRUE(log_.has("Error sending events: Failed to send data. Response code: 500"));
}

TEST_F(Reporter, OnlyStatus200And202And204AreSuccess) {
  for (int code : {200, 202, 204, 201, 301, 400, 503}) {
    // Puts the cursor back to 0 for each code, so a success with an earlier code cannot carry
    // over. Events of former rounds are sent again along with the new one, which does not matter
    // because the check asks only whether the cursor moved.
    db_->StoreDeviceInfo("last_sent_event", "0");
    db_->StoreEvent("system", "s" + std::to_string(code), 1, {});
    events::Reporter r(*db_, stop_);
    r.load_cursor();
    status(code);
    r.tick();
    bool success = code == 200 || code == 202 || code == 204;
    EXPECT_EQ(r.cursor() > 0, success) << code;
  }
}

TEST_F(Reporter, NoRequestWithoutAClientIdAUsableTokenOrATrustedServer) {
  db_->StoreDeviceInfo("last_sent_event", "0");
  store(3);
  // One reporter lives through the whole test, so each tick must read the configuration anew to
  // notice the changes.
  events::Reporter r(*db_, stop_);
  r.load_cursor();

  write_config_db("", "https://cloud.example.test", encrypt_with_reference(kCryptKey, kToken), "appliance@tenant");
  r.tick();
  EXPECT_TRUE(log_.has("Error sending events: Client ID unknown: Client ID is not available"));

  // A token written under another key fails its tag; a truncated one has no tag.
  write_config_db("dev-1234", "https://cloud.example.test", encrypt_with_reference("other key", kToken), "appliance@tenant");
  r.tick();
  std::string tampered = encrypt_with_reference(kCryptKey, kToken);
  write_config_db("dev-1234", "https://cloud.example.test", tampered.substr(0, 36), "appliance@tenant");
  r.tick();
  EXPECT_TRUE(log_.has("Error sending events: Access token is not available"));
  EXPECT_TRUE(log_.has("Failed to get access token: Ciphertext tampered with"));

  // A user without a tenant gives no URL.
  write_config_db("dev-1234", "https://cloud.example.test", encrypt_with_reference(kCryptKey, kToken), "appliance");
  r.tick();
  EXPECT_TRUE(log_.has("Failed to get events endpoint: Failed to get events URL: Failed to get base ULR: "));

  // A server whose certificate does not name the host is refused before anything is sent.
  write_config_db("dev-1234", "https://cloud.example.test", encrypt_with_reference(kCryptKey, kToken), "appliance@wrong");
  r.tick();
  // The log writes a quotation mark as backslash and quote, hence the triple escape in the
  // literal.
  EXPECT_TRUE(log_.has("Error sending events: Failed to send data: Post \\\"https://wrong.example.test/"));

  // Missing configuration database.
  ::unlink(events::kConfigDb);
  r.tick();
  EXPECT_TRUE(log_.has("Failed to get config data: "));

  // Checked once at the end, which covers the six ticks above. The attempt at wrong.example.test
  // reaches the endpoint but breaks off in the TLS handshake, so no request is recorded.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(r.cursor(), 0u);
  EXPECT_EQ(log_.text().find(kToken), std::string::npos);
}

TEST_F(Reporter, WithoutTheCryptKeyFileTheFallbackKeyFromTheSettingsIsUsed) {
  ::unlink(secure_storage::kCryptFile);
  // The script needs the raw key, so the hex form from the settings is decoded first; encrypting
  // with the hex text itself would give a token under a different key.
  write_config_db("dev-1234", "https://cloud.example.test", encrypt_with_reference(unhex(kFallbackHex), kToken),
                  "appliance@tenant");
  db_->StoreDeviceInfo("last_sent_event", "0");
  store(1);
  events::Reporter r(*db_, stop_);
  r.load_cursor();
  r.tick();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header(reqs[0], "Authorization"), "OAUTH oauth_token=" + kToken + ",oauth_version=2.0");
}

TEST_F(Reporter, AStopDuringTheReportLoopEndsIt) {
  std::thread loop([&] { events::ReportEvents(stop_, *db_, std::chrono::milliseconds(50)); });
  // The interval is logged in whole seconds, so 50 ms appears as 0. The event is stored after this
  // line because events already present in a database without a cursor are skipped.
  ASSERT_TRUE(kvtest::wait_until([&] { return log_.has("Start events reporting loop with interval 0 seconds"); }));
  db_->StoreEvent("system", "x", 1, {});
  ASSERT_TRUE(kvtest::wait_until([&] { return requests().size() == 1; }));
  stop_.close();
  // Returns only when the loop has ended; a loop that ignored the stop would block here.
  loop.join();
}
