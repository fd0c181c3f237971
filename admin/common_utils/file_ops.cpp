/*
 * Reads, copies, moves and replaces files, turning system errors into FileError. Replacement
 * writes a temporary file whole, syncs it and then renames it over the target, so readers see
 * either the old or the new content. move_file does that last step and falls back to copy_file
 * across file systems. backup_file and restore_file need the same suffix and directory, because
 * copy_path works out the copy's name afresh in both.
 */
#include "file_ops.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "secure_storage.hpp"

namespace common_utils {

namespace fs = std::filesystem;

namespace {

// The default for err is evaluated at the call, so it takes the errno of the operation that just
// failed; where close or unlink come in between, callers save errno first and pass it.
[[noreturn]] void fail(const std::string &what, const std::string &path, int err = errno) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

void write_all(int fd, const std::string &data, const std::string &path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Cannot write", path);
    done += static_cast<size_t>(n);
  }
}

// With suffix .bak, /etc/a.conf becomes /etc/a.conf.bak, or /var/b/a.conf.bak when dir is /var/b.
std::string copy_path(const std::string &path, const std::string &suffix, const std::optional<std::string> &dir) {
  fs::path p(path);
  fs::path folder = dir ? fs::path(*dir) : p.parent_path();
  return (folder / (p.filename().string() + suffix)).string();
}

// Content and permission bits; the copy is written whole before it takes its name.
void copy_file(const std::string &from, const std::string &to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG test then
  // turns away.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) fail("Cannot open", from);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    fail("Cannot stat", from, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    throw FileError("Not a regular file: " + from);
  }
  // Lies in the target's folder so that the final rename stays on one file system; the process id
  // keeps two processes from sharing the name.
  std::string tmp = to + ".tmpcopy." + std::to_string(::getpid());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    fail("Cannot create", tmp, err);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in), ::close(out), ::unlink(tmp.c_str());
      fail("Cannot read", from, err);
    }
    if (n == 0) break;
    try {
      write_all(out, std::string(buf, static_cast<size_t>(n)), tmp);
    } catch (...) {
      ::close(in), ::close(out), ::unlink(tmp.c_str());
      throw;
    }
  }
  ::close(in);
  ::fchmod(out, st.st_mode & 07777);
  // The data is synced before the rename, so that a crash does not leave the final name on a
  // half-written file.
  if (::fsync(out) != 0 || ::close(out) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("Cannot write", to, err);
  }
}

// rename(2), or copy and unlink when the two places are on different file systems.
void move_file(const std::string &from, const std::string &to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // EXDEV is the one error that copying can get round. The source is unlinked after copy_file has
  // finished, so a failed copy leaves it in place.
  if (errno != EXDEV) fail("Cannot move " + from + " to", to);
  copy_file(from, to);
  if (::unlink(from.c_str()) != 0) fail("Cannot remove", from);
}

}  // namespace

std::string strip(const std::string &s) {
  const char *ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string read_text_file(const std::string &path) {
  std::string data;
  // read_whole_file returns 0 or an errno value; EINVAL is taken to mean something other than a
  // regular file.
  if (int err = secure_storage::read_whole_file(path, data)) {
    if (err == EINVAL) throw FileError("Not a regular file: " + path);
    fail("Cannot read", path, err);
  }
  return data;
}

bool path_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing, whereas
  // is_regular_file looks at the link's target.
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string backup_file(const std::string &path, const std::string &suffix, const std::optional<std::string> &directory) {
  if (directory) {
    std::error_code ec;
    fs::create_directories(*directory, ec);
    if (ec) throw FileError("Cannot create " + *directory + ": " + ec.message());
  }
  std::string copy = copy_path(path, suffix, directory);
  copy_file(path, copy);
  spdlog::info("Backed up {} to {}", path, copy);
  return copy;
}

void restore_file(const std::string &path, const std::string &suffix, const std::optional<std::string> &directory) {
  std::string copy = copy_path(path, suffix, directory);
  if (!path_exists(copy)) return;
  try {
    move_file(copy, path);
  } catch (const std::exception &e) {
    spdlog::error("Cannot restore backup file {}: {}", path, e.what());
    throw;
  }
  spdlog::info("Restored {} to {}", copy, path);
}

void replace_file_atomically(const std::string &text, const std::string &path, const std::optional<std::string> &temp_dir) {
  struct stat st;
  // The target must exist, since its mode and owner are the pattern for the new file;
  // write_file_atomically creates it first for this reason.
  if (::stat(path.c_str(), &st) != 0) fail("Cannot replace", path);
  std::string dir = temp_dir ? *temp_dir : fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmpl = dir + "/." + fs::path(path).filename().string() + ".XXXXXX";
  // mkstemp fills in the XXXXXX in place, hence a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) fail("Cannot create a temporary file in", dir);
  std::string tmp(name.data());
  try {
    write_all(fd, text, tmp);
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail("Cannot set permissions of", tmp);
    // EPERM is tolerated because an ordinary user may not give files away; the new file then stays
    // with the caller.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) fail("Cannot set owner of", tmp);
    if (::fsync(fd) != 0) fail("Cannot write", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  move_file(tmp, path);  // on failure the temporary file stays, as the caller may want it
}

void replace_file_atomically(const std::vector<std::string> &lines, const std::string &path,
                             const std::optional<std::string> &temp_dir) {
  std::string text;
  for (const auto &l : lines) text += l;
  replace_file_atomically(text, path, temp_dir);
}

void write_file_atomically(const std::string &text, const std::string &path, mode_t mode) {
  // Creates an empty placeholder, with fchmod undoing the umask. When the file is already there,
  // its own bits stay and mode is ignored.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::fchmod(fd, mode);
    ::close(fd);
  } else if (errno != EEXIST) {
    fail("Cannot create", path);
  }
  replace_file_atomically(text, path);
}

void move_path(const std::string &from, const std::string &to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("Cannot move " + from + " to", to);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(to);
    throw FileError("Cannot copy " + from + " to " + to + ": " + ec.message());
  }
  fs::remove_all(from, ec);
  if (ec) throw FileError("Cannot remove " + from + ": " + ec.message());
}

nlohmann::json read_json_dict_from_file(const std::string &path) {
  std::string text = read_text_file(path);
  // The false turns parse exceptions off, so bad syntax comes back as a discarded value and
  // becomes a FileError with the path.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw FileError("Invalid JSON in " + path);
  return value;
}

void write_json_dict_to_file(const nlohmann::json &value, const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("Cannot open", path);
  try {
    // dump throws on strings that are not valid UTF-8, so the catch closes fd for that case as
    // well as for write errors.
    write_all(fd, value.dump(), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("Cannot write", path);
}

std::string get_sharename(const std::string &path) { return strip(read_text_file(path)); }

}  // namespace common_utils
