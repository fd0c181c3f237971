// The agent's SQLite event store and its small key-value table. One connection, every
// operation serialised by a mutex, so the handle can be shared between tasks.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.hpp"

struct sqlite3;

namespace events {

inline constexpr const char *kDefaultDbPath = "/var/lib/kalvor-reporting/device_events.db";
inline constexpr int kReadBatch = 100;

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventDB {
 public:
  // Creates the directory (0751) when missing, opens the file and runs the schema.
  // Throws DbError("Failed to initialize events database: ...").
  explicit EventDB(const std::string &path);
  ~EventDB();
  EventDB(const EventDB &) = delete;
  EventDB &operator=(const EventDB &) = delete;

  // An event equal to a stored one in all four columns is ignored.
  void StoreEvent(const std::string &module, const std::string &name, uint64_t timestamp, const Properties &props);
  uint64_t GetEventsCount();
  // Up to 100 events with a row id above `rowid`, in row-id order.
  std::vector<Event> ReadEvents(uint64_t rowid);
  void StoreDeviceInfo(const std::string &key, const std::string &value);
  // Empty text when the key is absent.
  std::string ReadDeviceInfo(const std::string &key);
  void Close();

 private:
  std::mutex mutex_;
  sqlite3 *db_ = nullptr;
};

}  // namespace events
