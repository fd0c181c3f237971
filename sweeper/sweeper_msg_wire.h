// The messenger's wire format. A message is the whole content of one connection
// (little-endian u32 fields): command, size (the whole message), and for a load the two path
// lengths followed by the two paths (size file, then data file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define MSG_CMD_LOAD 1u
#define MSG_CMD_LOAD_DONE 2u
#define KALVOR_MAX_SWEEPER_MESSAGE_SIZE 1024
#define KALVOR_MSG_HEADER_SIZE 8u
#define KALVOR_LOAD_MSG_HEADER_SIZE 16u
#define KALVOR_LOAD_DONE_MSG_SIZE 8u

namespace kv::msg {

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

}  // namespace kv::msg
