// Input: a sequence of steps, each one operation byte and, for messages, a 16-bit length and
// that many bytes. A message goes through a real socket pair into read_message and then to the
// messenger's bookkeeping; loaders are simulated (no fork), so the steps can also end them.
//   op % 4 == 0: message from root, sent by the running loader (if any)
//   op % 4 == 1: message from another user's process
//   op % 4 == 2: the running loader ends (status from the next byte)
//   op % 4 == 3: some other child ends
// After every step the bookkeeping must be consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kalvor_log.h"
#include "sweeper_msg.h"
#include "sweeper_msg_core.h"

namespace {

void no_log(int, const char *, void *) {}

struct Sim {
  pid_t next_pid = 1000;
  int started = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kv_log_set_sink(no_log, nullptr);
    return true;
  }();
  (void)once;
  Sim sim;
  kv::msg::Messenger m(
      [&sim](const char *req) -> pid_t {
        // A started request is always a well-formed load message.
        std::string sp, dp, why;
        if (!kv::msg::load_paths(req, kv::msg::get_u32(req, 4), &sp, &dp, &why)) std::abort();
        ++sim.started;
        return sim.next_pid % 7 == 0 ? (++sim.next_pid, -1) : sim.next_pid++;
      },
      nullptr, "/nonexistent/kalvor_messenger_fuzz.pid");
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    if (op % 4 >= 2) {
      int status = i < size ? data[i++] << 8 : 0;
      m.on_child_exit(op % 4 == 2 ? m.loader() : 4242, status);
    } else {
      if (i + 2 > size) break;
      size_t len = data[i] | static_cast<size_t>(data[i + 1]) << 8;
      i += 2;
      len = std::min(len, size - i);
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
      if (len > 0 && write(sv[0], data + i, len) != static_cast<ssize_t>(len)) std::abort();
      close(sv[0]);
      i += len;
      char buf[KALVOR_MAX_SWEEPER_MESSAGE_SIZE + 1];
      char *msg = read_message(sv[1], buf, sizeof buf);
      if (msg) {
        uint32_t n = kv::msg::get_u32(msg, 4);
        if (n > KALVOR_MAX_SWEEPER_MESSAGE_SIZE) std::abort();
        kv::msg::Peer peer;
        peer.uid = op % 4 == 0 ? 0 : 1000;
        peer.pid = op % 4 == 0 && m.busy() ? m.loader() : 77;
        m.on_message(msg, n, peer);
      }
    }
    if (m.pending() && !m.busy()) std::abort();
    if (m.busy() != (m.loader() > 0)) std::abort();
  }
  return 0;
}
