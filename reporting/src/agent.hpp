// The entry routine's pieces: common properties, the event loop, and the task group that lets
// the agent wait for its tasks before it closes the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/channel.hpp"
#include "events/eventdb.hpp"

namespace agent {

// "os_version", "os_long_version" and "client_version", gathered afresh (empty on failure).
events::Properties CommonProperties();

// A failing store tends to fail for every event while its cause lasts (a full disk): the first
// failure of a kind is logged, repeats only at debug level, and the first success after them
// says so.
class StoreFailures {
 public:
  void failed(const std::string &why, const events::Event &ev);
  void stored();

 private:
  std::string last_;
  uint64_t count_ = 0;
};

// Common properties under the event's own, the store, and a log line. True when the event is in
// the database.
bool HandleEvent(events::EventDB &db, events::Event ev, StoreFailures &failures);
bool HandleEvent(events::EventDB &db, events::Event ev);

// Takes events until the queue is interrupted or closed, reporting each outcome to the queue.
void RunEventLoop(events::EventQueue &queue, events::EventDB &db);

// Tasks whose ends can be awaited with a deadline. Once every task has ended, its thread is
// joined too: a thread still unwinding (its thread-local library state freed only as it exits)
// must not race the process's exit. A group that did not end is left to the caller's _exit.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup &) = delete;
  TaskGroup &operator=(const TaskGroup &) = delete;
  ~TaskGroup();

  void spawn(std::function<void()> task);
  // True when every task ended within `limit`; their threads are then joined.
  bool wait_all(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

// The signal's description as the log shows it ("terminated", "interrupt", ...).
const char *signal_text(int sig);

}  // namespace agent
