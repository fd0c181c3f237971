// The agent's two meeting points between tasks: the stop signal (closed once, observed by every
// long-running task) and the unbuffered event queue (a producer waits until the consumer has
// taken its event).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "event.hpp"

namespace events {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  void close();  // idempotent
  bool closed() const;
  // Sleeps up to `d`; true when the signal closed (at once if it already was).
  bool wait_for(std::chrono::milliseconds d) const;
  // Readable once closed, for tasks that wait in poll(2).
  int fd() const { return fd_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  int fd_ = -1;
};

// What became of an event handed over with deliver().
enum class Delivery { Stored, NotStored, Closed };

class EventQueue {
 public:
  // Hands the event over; returns once the consumer took it, or false when the queue was closed
  // before that (the event is then dropped).
  bool send(Event e);
  // Hands the event over and waits for the consumer's outcome, for a producer that must not let
  // go of the event's source before it is stored. Closed when the queue closed first.
  Delivery deliver(Event e);
  // The next event, or nothing once close() or interrupt() was called.
  std::optional<Event> receive();
  // The outcome of the event last received, for a producer waiting in deliver().
  void complete(bool stored);
  // Wakes a waiting receive() without an event (the consumer has something else to handle).
  void interrupt();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Event> slot_;
  uint64_t offered_ = 0, taken_ = 0;
  // Tickets of deliver() calls still waiting, and their outcomes once known.
  std::map<uint64_t, std::optional<bool>> outcomes_;
  bool closed_ = false, interrupted_ = false;
};

}  // namespace events
