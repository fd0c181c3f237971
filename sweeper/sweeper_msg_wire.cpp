// Encoding and decoding of the messenger's messages.
#include "sweeper_msg_wire.h"

#include <cstring>

namespace kv::msg {

// Packs two paths behind a 16-byte header and unpacks them again under strict length checks. Paths
// of 10 and 12 bytes give a total of 38 and the header fields 1, 38, 10, 12. Both functions write
// their results only on success, so a false return leaves the caller's strings alone.
bool make_load_message(const std::string &size_path, const std::string &data_path, std::string *msg) {
  size_t total = KALVOR_LOAD_MSG_HEADER_SIZE + size_path.size() + data_path.size();
  if (total > KALVOR_MAX_SWEEPER_MESSAGE_SIZE) return false;
  std::string m(KALVOR_LOAD_MSG_HEADER_SIZE, '\0');
  put_u32(m.data(), 0, MSG_CMD_LOAD);
  put_u32(m.data(), 4, static_cast<uint32_t>(total));
  put_u32(m.data(), 8, static_cast<uint32_t>(size_path.size()));
  put_u32(m.data(), 12, static_cast<uint32_t>(data_path.size()));
  *msg = m + size_path + data_path;
  return true;
}

bool load_paths(const char *msg, size_t n, std::string *size_path, std::string *data_path, std::string *why) {
  if (n < KALVOR_LOAD_MSG_HEADER_SIZE || n > KALVOR_MAX_SWEEPER_MESSAGE_SIZE) {
    *why = "load message of " + std::to_string(n) + " bytes";
    return false;
  }
  // The sum is taken in 64 bits: lengths 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and could
  // then pass the check below.
  uint64_t fps = get_u32(msg, 8), ips = get_u32(msg, 12);
  // The paths fill the message exactly: anything else is not a request of this format.
  if (KALVOR_LOAD_MSG_HEADER_SIZE + fps + ips != n) {
    *why = "sizes " + std::to_string(fps) + " and " + std::to_string(ips) + " do not fill " + std::to_string(n) +
           " bytes";
    return false;
  }
  const char *p = msg + KALVOR_LOAD_MSG_HEADER_SIZE;
  if (std::memchr(p, '\0', fps + ips)) {
    *why = "a path holds a zero byte";
    return false;
  }
  size_path->assign(p, fps);
  data_path->assign(p + fps, ips);
  return true;
}

}  // namespace kv::msg
