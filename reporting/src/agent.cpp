/*
 * Adds system and package versions to queued events, stores them in the database and tells the
 * queue whether each was stored. RunEventLoop takes one event at a time through HandleEvent and
 * keeps one StoreFailures for the whole loop, so a lasting storage fault does not flood the log.
 * Apart from that, TaskGroup runs functions on threads that share a counter and a condition
 * variable, which lets a caller wait with a time limit.
 */
#include "agent.hpp"

#include <csignal>
#include <thread>

#include <spdlog/spdlog.h>

#include "events/shell.hpp"

namespace agent {

// The keys exist with empty values from the start, so a failed command still leaves them present.
events::Properties CommonProperties() {
  events::Properties p{{"os_version", ""}, {"os_long_version", ""}, {"client_version", ""}};
  try {
    std::string out = events::RunShell("cat /etc/debian_version");
    // For "12.5" os_version becomes "12" and os_long_version "12.5".
    p["os_version"] = out.substr(0, out.find('.'));
    size_t b = out.find_first_not_of(" \t\r\n\v\f"), e = out.find_last_not_of(" \t\r\n\v\f");
    p["os_long_version"] = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  } catch (const events::ShellError &e) {
    spdlog::error("Failed to get OS version: {}", e.what());
  }
  try {
    // The single quotes keep the shell from expanding ${Version}, which dpkg-query must see.
    p["client_version"] = events::RunShell("dpkg-query -W -f '${Version}' zrt");
  } catch (const events::ShellError &e) {
    spdlog::error("Failed to get ZRT version. Error: {}", e.what());
  }
  return p;
}

void StoreFailures::failed(const std::string &why, const events::Event &ev) {
  ++count_;
  if (why == last_) {
    spdlog::debug("Event not stored ({}): {}", why, events::describe(ev));
    return;
  }
  last_ = why;
  spdlog::error("Error during event storing, {}; event {}; repeats of this error are logged only at debug level "
                "until an event is stored",
                why, events::describe(ev));
}

// Forgetting the last reason makes the same error count as new, at error level, after a recovery.
void StoreFailures::stored() {
  if (count_ == 0) return;
  spdlog::info("Storing events works again after {} failed attempts", count_);
  count_ = 0;
  last_.clear();
}

bool HandleEvent(events::EventDB &db, events::Event ev, StoreFailures &failures) {
  events::Properties merged = CommonProperties();
  // The event's own values are copied last and win over the common ones.
  for (auto &[k, v] : ev.properties) merged[k] = v;
  ev.properties = std::move(merged);
  try {
    db.StoreEvent(ev.Module, ev.Name, ev.Timestamp, ev.properties);
  } catch (const events::DbError &e) {
    failures.failed(e.what(), ev);
    return false;
  }
  // Logged once stored, so that an event retried while storing fails is not logged each time.
  failures.stored();
  spdlog::info("New event found: {}", events::describe(ev));
  return true;
}

// With a fresh StoreFailures per call, each failure is logged as an error.
bool HandleEvent(events::EventDB &db, events::Event ev) {
  StoreFailures failures;
  return HandleEvent(db, std::move(ev), failures);
}

void RunEventLoop(events::EventQueue &queue, events::EventDB &db) {
  StoreFailures failures;
  while (auto ev = queue.receive()) queue.complete(HandleEvent(db, std::move(*ev), failures));
}

TaskGroup::~TaskGroup() {
  // Tasks still running when the group goes keep only the shared state alive.
  for (std::thread &t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void TaskGroup::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Counted before the thread starts; otherwise wait_all could see 0 and return too early.
    ++state_->running;
  }
  threads_.emplace_back([state = state_, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception &e) {
      spdlog::error("Task ended with an error: {}", e.what());
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    state->cv.notify_all();
  });
}

bool TaskGroup::wait_all(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // On timeout no thread is joined, so the call can be repeated.
    if (!state_->cv.wait_for(lock, limit, [this] { return state_->running == 0; })) return false;
  }
  // Every task has returned; what is left of each thread is its exit.
  for (std::thread &t : threads_) {
    if (t.joinable()) t.join();
  }
  return true;
}

const char *signal_text(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace agent
