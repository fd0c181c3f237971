// Reading files that other programs write (event files, the update status, the configuration):
// regular files only, opened without blocking on a FIFO or device, optionally without following
// a final symbolic link, and never more than a stated size in memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <fcntl.h>

namespace files {

class FileError : public std::runtime_error {
 public:
  FileError(int err, const std::string &what) : std::runtime_error(what), err_(err) {}
  // errno of the failed call, 0 when the file was refused for what it is.
  int err() const { return err_; }

 private:
  int err_;
};

enum class Links { Follow, Refuse };

// The whole content of `name` (relative to `dirfd`, or a path with AT_FDCWD). Throws FileError
// ("open: ...", "not a regular file", "N bytes, over the limit of M", ...); the text never
// contains the file's content.
std::string ReadRegularFile(const std::string &name, size_t max_bytes, Links links, int dirfd = AT_FDCWD);

// "fifo", "symbolic link", "directory", ... for log lines.
const char *file_kind(unsigned mode);

}  // namespace files
