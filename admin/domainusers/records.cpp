/*
 * Looks user names up with getpwnam_r and keeps the resulting account records in a JSON array on
 * disk. look_up_user reports every failed look-up in the Lookup it returns, whereas ResultFile
 * throws. A record built by record_of goes through append, record_text and write_at to the file.
 * The write position is held in end_ rather than in the descriptor, so each append depends on the
 * one before it.
 */
#include "records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace domainusers {

Lookup look_up_user(const std::string &name) {
  Lookup result;
  // A name with an embedded NUL would be looked up cut short, as another user.
  if (name.empty() || name.find('\0') != std::string::npos) {
    result.error = "invalid user name";
    return result;
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and the hint may be too small anyway: the
  // buffer then doubles from 4096 to 8192 and so on until the entry fits.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd *found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // getpwnam_r returns its error number instead of setting errno; zero with a null `found` means
  // there is no such user.
  if (rc != 0) {
    result.error = std::string("getpwnam(): ") + std::strerror(rc);
  } else if (!found) {
    result.error = "getpwnam(): name not found";
  } else {
    try {
      result.record = record_of(pw, name, &result.fixed_from);
    } catch (const std::exception &e) {
      result.conversion_error = e.what();
    }
  }
  return result;
}

nlohmann::json record_of(const passwd &pw, const std::string &asked, std::string *fixed_from) {
  // A null field becomes an empty text, since a std::string must not be built from a null pointer.
  auto text = [](const char *s) { return std::string(s ? s : ""); };
  std::string name = text(pw.pw_name);
  if (name != asked) {
    if (fixed_from) *fixed_from = name;
    name = asked;
  }
  return nlohmann::json::array({name, text(pw.pw_passwd), static_cast<unsigned long>(pw.pw_uid),
                                static_cast<unsigned long>(pw.pw_gid), text(pw.pw_gecos), text(pw.pw_dir),
                                text(pw.pw_shell)});
}

std::string record_text(const nlohmann::json &record) {
  // Invalid UTF-8 from the user database is replaced rather than ending the run.
  return record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

void write_at(int fd, const std::string &text, long offset, const std::string &path) {
  size_t done = 0;
  while (done < text.size()) {
    // pwrite may take only part of the text, so each round resumes at offset plus what is done.
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<long>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

ResultFile::ResultFile(const std::string &path) : path_(path) {
  // /tmp is shared: never follow a link planted there in place of the result file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("Cannot open", path, errno);
  write_at(fd_, "[]", 0, path_);
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ResultFile::append(const nlohmann::json &record) {
  // With 10-byte records, the first goes to offset 1 and end_ becomes 11; the second starts with
  // ",\n" over the bracket at 11, and end_ becomes 23. If the write throws, end_ stays put and the
  // next record starts at the same place.
  std::string text = (empty_ ? "" : ",\n") + record_text(record);
  write_at(fd_, text + "]", end_, path_);
  end_ += static_cast<long>(text.size());
  empty_ = false;
}

}  // namespace domainusers
