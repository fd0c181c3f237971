// Unit state over systemd's D-Bus interface on the system bus.
#include <cstring>
#include <ctime>

#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>

#include "pollers.hpp"

namespace events {

namespace {
// Watches one systemd unit by asking for its properties over the system bus and reports when its
// state change time moves forward. PollService connects once, sets the starting time to now and
// then calls poll_once at each interval. GetServiceState does the query and walks the reply,
// throwing PollError on failure; poll_once logs that and leaves the last seen time alone, so the
// next round simply tries again. The timeout below, 5 seconds in microseconds, bounds each method
// call.
constexpr uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

std::string bus_error_text(int r, const sd_bus_error *err) {
  // The bus error's own message is preferred; otherwise r is a negative errno value and is negated
  // for strerror.
  if (err && err->message) return err->message;
  return std::strerror(-r);
}
}  // namespace

ServicePoller::ServicePoller(std::string unit) : unit_(std::move(unit)) {}

ServicePoller::~ServicePoller() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void ServicePoller::connect() {
  // Honours DBUS_SYSTEM_BUS_ADDRESS.
  int r = sd_bus_open_system(&bus_);
  if (r < 0) {
    // Keeps the "not connected" check and the destructor's test valid after a failed open.
    bus_ = nullptr;
    throw PollError(std::string("Failed to init dbus connection: ") + std::strerror(-r));
  }
  sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
}

ServiceState ServicePoller::GetServiceState() {
  const std::string prefix = "Failed to get " + unit_ + " service state: ";
  if (!bus_) throw PollError(prefix + "not connected");
  char *path = nullptr;
  // Unit names hold characters not allowed in object paths, so they are escaped: ssh.service
  // becomes ssh_2eservice under the prefix.
  int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit_.c_str(), &path);
  if (r < 0) throw PollError(prefix + std::strerror(-r));
  std::string object = path;
  // The encoded path is allocated for the caller, hence the copy into object before it is freed.
  free(path);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  r = sd_bus_call_method(bus_, "org.freedesktop.systemd1", object.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                         &err, &reply, "s", "org.freedesktop.systemd1.Unit");
  if (r < 0) {
    std::string why = bus_error_text(r, &err);
    sd_bus_error_free(&err);
    throw PollError(prefix + why);
  }
  ServiceState st;
  bool have_state = false, have_time = false;
  // Releases the reply before building the error, so it serves only the throws made while the
  // reply is still held.
  auto bad = [&](const char *what) {
    sd_bus_message_unref(reply);
    return PollError(prefix + what);
  };
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) throw bad("malformed reply");
  // Positive means an entry was opened, zero the end of the array and negative a parse failure,
  // which is checked after the loop.
  while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char *name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0) throw bad("malformed reply");
    std::string key = name;
    char type = 0;
    const char *contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) < 0) throw bad("malformed reply");
    // The value is read only when its type is the expected one. With another type it is skipped
    // below, have_time stays false and the query fails as an invalid timestamp.
    if (key == "StateChangeTimestamp" && contents && std::strcmp(contents, "t") == 0) {
      uint64_t usec = 0;
      if (sd_bus_message_read(reply, "v", "t", &usec) < 0) throw bad("malformed reply");
      st.changed = usec / 1000000;
      have_time = true;
    } else if (key == "ActiveState" && contents && std::strcmp(contents, "s") == 0) {
      const char *state = nullptr;
      if (sd_bus_message_read(reply, "v", "s", &state) < 0) throw bad("malformed reply");
      st.active_state = state;
      have_state = true;
    } else if (sd_bus_message_skip(reply, "v") < 0) {
      throw bad("malformed reply");
    }
    if (sd_bus_message_exit_container(reply) < 0) throw bad("malformed reply");
  }
  if (r < 0) throw bad("malformed reply");
  sd_bus_message_unref(reply);
  // Flags tell a missing property from a real zero time or an empty state. The reply is already
  // released, so bad must not be used here.
  if (!have_time) throw PollError(prefix + "invalid timestamp");
  if (!have_state) throw PollError(prefix + "invalid state");
  return st;
}

std::optional<Event> ServicePoller::poll_once() {
  ServiceState st;
  try {
    st = GetServiceState();
  } catch (const PollError &e) {
    spdlog::error("Error during service status polling: {}", e.what());
    return std::nullopt;
  }
  // Whole seconds are compared, and a time equal to the last seen one counts as already reported.
  if (st.changed <= last_seen_) return std::nullopt;
  last_seen_ = st.changed;
  return Event{unit_, "state_changed", st.changed, {{"state", st.active_state}}};
}

void PollService(EventQueue &queue, const std::string &unit, Interval interval, const StopSignal &stop) {
  if (!interval_usable(interval, ("the state poller of " + unit).c_str())) return;
  ServicePoller poller(unit);
  try {
    poller.connect();
  } catch (const PollError &e) {
    spdlog::error("{}", e.what());
    // Failing to connect ends the task, unlike a failed query later on.
    return;
  }
  // Changes from before the poller started are not reported.
  poller.start(static_cast<uint64_t>(std::time(nullptr)));
  spdlog::info("Start polling {} with interval {} seconds", unit, seconds_of(interval));
  while (!stop.wait_for(interval)) {
    if (auto ev = poller.poll_once()) {
      if (!queue.send(std::move(*ev))) return;
    }
  }
}

}  // namespace events
