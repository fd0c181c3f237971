// What the messenger process and the loaders it forks share within the process image.
#pragma once

#include <string>

namespace kv::msg {

extern int g_listen_fd;         // the messenger's listening socket (loaders close it)
extern int g_signal_fd;         // the messenger's signal descriptor (loaders close it)
extern std::string g_socket_path;  // where loaders report

}  // namespace kv::msg
