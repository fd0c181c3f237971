// Reading dump files and watching the directory the daemon flushes into.
#pragma once

#include <functional>
#include <string>

namespace evdump {

// Reads a regular file whole; false with a reason in *error otherwise (FIFOs and devices are
// refused so that a stray argument cannot block or consume a stream). With `no_follow` a
// symbolic link is refused too.
bool read_dump_file(const std::string &path, bool no_follow, std::string *data, std::string *error);

// True for the final names of flushed files; temporary files never match.
bool is_dump_name(const std::string &name);

// Calls `on_file` with the path of every dump file renamed into `dir` until SIGINT or SIGTERM
// (returns 0) or until the directory goes (1).
int follow_directory(const std::string &dir, const std::function<void(const std::string &)> &on_file,
                     std::string *error);

}  // namespace evdump
