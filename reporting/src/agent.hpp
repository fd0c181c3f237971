// The entry routine's pieces: common properties, the event loop, and the task group that lets
// the agent wait for its tasks before it closes the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "events/channel.hpp"
#include "events/eventdb.hpp"

namespace agent {

// "os_version", "os_long_version" and "client_version", gathered afresh (empty on failure).
events::Properties CommonProperties();

// Common properties under the event's own, a log line, and the store. Errors are logged.
void HandleEvent(events::EventDB &db, events::Event ev);

// Takes events until the queue is interrupted or closed.
void RunEventLoop(events::EventQueue &queue, events::EventDB &db);

// Detached tasks whose ends can be awaited with a deadline.
class TaskGroup {
 public:
  void spawn(std::function<void()> task);
  // True when every task ended within `limit`.
  bool wait_all(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The signal's description as the log shows it ("terminated", "interrupt", ...).
const char *signal_text(int sig);

}  // namespace agent
