// The messenger's decisions, apart from sockets and processes: which messages are valid, and the
// busy / pending bookkeeping of loaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "sweeper_msg_wire.h"

// The messenger's name in its log lines and process title.
#define KALVOR_MESSENGER_NAME "kalvor_messenger"

namespace kv::msg {

// Who sent a message (the connecting process, from the socket's peer credentials).
struct Peer {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

class Messenger {
 public:
  // start: forks a loader for a request (KALVOR_MAX_SWEEPER_MESSAGE_SIZE bytes), its pid or -1.
  // dead_loader: clean-up after a loader that ended without reporting, before the next starts.
  Messenger(std::function<pid_t(const char *)> start, std::function<void(pid_t)> dead_loader, std::string pidfile)
      : start_(std::move(start)), dead_loader_(std::move(dead_loader)), pidfile_(std::move(pidfile)) {}

  // One message whose byte count `n` equals its size field.
  void on_message(const char *buf, size_t n, const Peer &peer);
  // A child ended (reaped). A requested loader that ends without having reported counts as done.
  void on_child_exit(pid_t pid, int status);

  bool busy() const { return busy_; }
  bool pending() const { return pending_; }
  pid_t loader() const { return loader_pid_; }

 private:
  void on_load(const char *buf, size_t n, const Peer &peer);
  void on_load_done(size_t n, const Peer &peer);
  void finish_current();
  void remove_loader_pidfile();

  std::function<pid_t(const char *)> start_;
  std::function<void(pid_t)> dead_loader_;
  std::string pidfile_;
  bool busy_ = false;
  pid_t loader_pid_ = -1;
  char current_[KALVOR_MAX_SWEEPER_MESSAGE_SIZE] = {};
  bool pending_ = false;
  char pending_req_[KALVOR_MAX_SWEEPER_MESSAGE_SIZE] = {};
};

}  // namespace kv::msg
