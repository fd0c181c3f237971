// The messenger's decisions, apart from sockets and processes: which messages are valid, and the
// busy / pending bookkeeping of loaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "sweeper_msg.h"

namespace kv::msg {

// Who sent a message (the connecting process, from the socket's peer credentials).
struct Peer {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};

inline uint32_t get_u32(const char *buf, size_t at) {
  const auto *p = reinterpret_cast<const unsigned char *>(buf) + at;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put_u32(char *buf, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>(v >> (8 * i));
}

// A load message naming the two files; false when they do not fit in one message.
bool make_load_message(const std::string &size_path, const std::string &data_path, std::string *msg);

// The two paths of a load message of `n` bytes (its size field). False, with the reason in
// *why, when the message is not a well-formed load request.
bool load_paths(const char *msg, size_t n, std::string *size_path, std::string *data_path, std::string *why);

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
