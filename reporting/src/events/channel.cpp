/*
 * Implements both meeting points with a mutex, a condition variable and flags that are never
 * reset. An event passes through the single slot_: a producer waits for it to be empty, fills it
 * and draws a ticket from offered_, and receive() empties it and raises taken_ to that ticket.
 * deliver() waits further, until complete() records an outcome under the same ticket, so the
 * consumer must call complete() before its next receive().
 */
#include "channel.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace events {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  // The eventfd is never read here, so this one write keeps it readable for all who poll it.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  cv_.notify_all();
}

bool StopSignal::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

bool EventQueue::send(Event e) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = std::move(e);
  uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  // Tested before giving up, so an event taken just before the close still counts as sent.
  if (taken_ >= mine) return true;
  slot_.reset();
  return false;
}

Delivery EventQueue::deliver(Event e) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !slot_; });
  if (closed_) return Delivery::Closed;
  slot_ = std::move(e);
  uint64_t mine = ++offered_;
  // References to std::map elements survive other insertions and erasures, so this one stays valid
  // while other producers add and remove their tickets.
  auto &outcome = outcomes_[mine];
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || outcome.has_value(); });
  Delivery d = !outcome ? Delivery::Closed : *outcome ? Delivery::Stored : Delivery::NotStored;
  if (taken_ < mine) slot_.reset();  // closed before the consumer took it
  outcomes_.erase(mine);
  return d;
}

void EventQueue::complete(bool stored) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = outcomes_.find(taken_);
  // Events from send() have no entry, so their outcome is dropped here.
  if (it == outcomes_.end()) return;
  it->second = stored;
  cv_.notify_all();
}

std::optional<Event> EventQueue::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || interrupted_ || slot_; });
  if (closed_ || interrupted_) return std::nullopt;
  std::optional<Event> e = std::move(slot_);
  slot_.reset();
  taken_ = offered_;
  cv_.notify_all();
  return e;
}

void EventQueue::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = true;
  cv_.notify_all();
}

void EventQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  slot_.reset();
  cv_.notify_all();
}

}  // namespace events
