// The reporter: every interval, the next batch of stored events is posted to the cloud's
// device-events endpoint; a cursor in the database remembers how many were delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel.hpp"
#include "eventdb.hpp"
#include "pollers.hpp"
#include "secure_storage.hpp"

namespace events {

inline constexpr const char *kConfigDb = "/kalvor/.conf/config.db";
inline constexpr const char *kCursorKey = "last_sent_event";
inline constexpr size_t kTokenLength = 36;

struct ReporterOptions {
  std::string config_db = kConfigDb;
  std::string crypt_file = secure_storage::kCryptFile;
  std::string crypto_conf = secure_storage::kCryptoConfPath;
  long connect_timeout_s = 10;  // a request never waits forever for a connection ...
  long total_timeout_s = 60;    // ... nor for its answer
};

struct ConfigData {
  std::string clientId, baseUrl, user;
  std::string accessToken;  // encrypted (token layout)
};

class SendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Reporter {
 public:
  Reporter(EventDB &db, const StopSignal &stop, ReporterOptions options = {});

  ConfigData GetConfigDbData() const;
  // The plain token. The caller wipes it (secure_storage::wipe) once used.
  std::string GetAccessToken() const;
  std::string GetBaseUrl() const;
  std::string getEventsURL() const;
  std::string getClientID() const;
  std::string getUserAgent() const;
  // The report document for a batch.
  static std::string EncodeReport(const std::vector<Event> &batch);
  // Throws SendError with the reason; the batch then stays for the next tick.
  void sendEvents(const std::vector<Event> &batch);

  // Reads the cursor as the loop does at start.
  void load_cursor();
  // One reporting round: read, send, advance.
  void tick();
  uint64_t cursor() const { return cursor_; }

 private:
  EventDB &db_;
  const StopSignal &stop_;
  ReporterOptions options_;
  uint64_t cursor_ = 0;
};

// Runs until the stop signal closes.
void ReportEvents(const StopSignal &stop, EventDB &db, Interval interval, ReporterOptions options = {});

}  // namespace events
