/*
 * Finds deselected folders below a root descriptor and deletes them one at a time. walk gives each
 * folder's canonical path to Selection but lists the spelling found on disk, which remove_folder
 * needs to open it again. Listing and removal are separate calls, so remove_folder goes down from
 * the root anew and checks each component as it is then. It reports its results as an Outcome, but
 * a folder whose entries cannot be read throws Failure, there as in the walk.
 */
#include "data_tree.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace foldersweep {

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why walk, remove_tree and
// remove_folder open one name at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  // The swap hands the old descriptor to the source object, whose destructor closes it.
  Fd &operator=(Fd &&o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Entry {
  std::string name;
  bool folder;
};

// The entries of an open folder (the descriptor stays open for the caller), "." and ".."
// excluded. A symbolic link is never a folder here.
std::vector<Entry> list_entries(int dir_fd, bool skip_hidden) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate. Both
  // share one read position, hence the rewind before reading.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Failure(std::string("Cannot list a folder: ") + std::strerror(errno));
  DirPtr dir(::fdopendir(copy));
  if (!dir) {
    // close may change errno, so the reason is saved first.
    int err = errno;
    ::close(copy);
    throw Failure(std::string("Cannot list a folder: ") + std::strerror(err));
  }
  ::rewinddir(dir.get());
  std::vector<Entry> out;
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // them apart. fstatat in the loop may set it, so it is cleared again after each entry.
  errno = 0;
  while (dirent *e = ::readdir(dir.get())) {
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (skip_hidden && n[0] == '.') continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems don't report a type. An entry that cannot be examined then counts as no
    // folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(dir_fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({n, folder});
    errno = 0;
  }
  if (errno != 0) throw Failure(std::string("Cannot list a folder: ") + std::strerror(errno));
  return out;
}

void walk(int dir_fd, const std::string &relative, const std::string &canonical_path, const Selection &selection,
          std::vector<std::string> &listed) {
  // Subfolders wait until the whole listing is judged, which puts a folder's own verdicts ahead of
  // those from below.
  std::vector<std::string> descend;
  for (const Entry &e : list_entries(dir_fd, true)) {
    if (!e.folder) continue;
    std::string c = canonical_path + "/" + canonical(e.name);
    switch (selection.classify(c)) {
      case Selection::Verdict::Keep: break;
      // A folder to be removed is not descended, so nothing beneath it is listed separately.
      case Selection::Verdict::Remove: listed.push_back(relative + "/" + e.name); break;
      case Selection::Verdict::Descend: descend.push_back(e.name); break;
    }
  }
  for (const std::string &name : descend) {
    Fd child(::openat(dir_fd, name.c_str(), kDirFlags));
    if (child.get() < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // gone or replaced meanwhile
      throw Failure("Cannot open " + relative + "/" + name + ": " + std::strerror(errno));
    }
    walk(child.get(), relative + "/" + name, canonical_path + "/" + canonical(name), selection, listed);
  }
}

// Deletes the folder `name` in `parent_fd` with all its content, depth first.
int remove_tree(int parent_fd, const std::string &name, const volatile std::sig_atomic_t &stop, bool &changed) {
  {
    Fd dir(::openat(parent_fd, name.c_str(), kDirFlags));
    if (dir.get() < 0) return errno;
    // Hidden entries are included, because a folder with anything left in it cannot be removed.
    // The names are all read before the first deletion, so deleting does not disturb the reading.
    for (const Entry &e : list_entries(dir.get(), false)) {
      // EINTR serves as the sign of a stop, and remove_folder checks `stop` too before it reports
      // Interrupted.
      if (stop) return EINTR;
      if (e.folder) {
        if (int err = remove_tree(dir.get(), e.name, stop, changed)) return err;
      } else if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0) {
        // An entry that has already gone is no error, but it does not count as a change made here.
        if (errno != ENOENT) return errno;
      } else {
        changed = true;
      }
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  changed = true;
  return 0;
}

}  // namespace

DataTree::DataTree(const std::string &root) : root_fd_(::open(root.c_str(), kDirFlags)) {
  if (root_fd_ < 0) throw Failure("Cannot open the data root " + root + ": " + std::strerror(errno));
}

DataTree::~DataTree() { ::close(root_fd_); }

std::vector<std::string> DataTree::find_folders_to_remove(const Selection &selection) const {
  std::vector<std::string> listed;
  // The root is the empty text, so its children come out as "/Shared" and not "//Shared".
  walk(root_fd_, "", "", selection, listed);
  return listed;
}

std::vector<std::string> DataTree::entries(const std::string &relative) const {
  // openat ignores root_fd_ for an absolute path, so one leading slash is skipped: "/Shared" is
  // opened as "Shared". An empty path fails to open and throws.
  Fd dir(::openat(root_fd_, relative.c_str() + (relative[0] == '/'), kDirFlags));
  if (dir.get() < 0) throw Failure("Cannot open " + relative + ": " + std::strerror(errno));
  std::vector<std::string> names;
  for (Entry &e : list_entries(dir.get(), true)) names.push_back(std::move(e.name));
  return names;
}

DataTree::Removal DataTree::remove_folder(const std::string &relative, const volatile std::sig_atomic_t &stop) const {
  // Split into components; anything that could climb out of the root is refused outright.
  std::vector<std::string> parts;
  // Empty pieces are dropped, so "/Shared//Archive/" gives "Shared" and "Archive". The last piece
  // sets start past the size, which ends the loop.
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string &p : parts) {
    if (p == "." || p == "..") return {Outcome::Refused, "the path leads out of the data root"};
  }
  if (parts.empty()) return {Outcome::Refused, "the path names the data root itself"};

  // A duplicate lets `parent` be replaced and closed on the way down while root_fd_ stays open.
  Fd parent(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(parent.get(), parts[i].c_str(), kDirFlags));
    if (next.get() < 0) {
      int err = errno;
      struct stat st;
      // Only a link is refused; a plain file in the middle of the path also gives ENOTDIR and is
      // reported as Missing below.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return {Outcome::Refused, "the path passes through a symbolic link"};
      }
      if (err == ENOENT || err == ENOTDIR) return {Outcome::Missing, ""};
      return {Outcome::Failed, std::strerror(err)};
    }
    parent = std::move(next);
  }
  struct stat st;
  if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {Outcome::Missing, ""};
    return {Outcome::Failed, std::strerror(errno)};
  }
  // A link as the last component ends here as NotAFolder, since fstatat did not follow it. If one
  // takes the folder's place after this check, remove_tree fails to open it.
  if (!S_ISDIR(st.st_mode)) return {Outcome::NotAFolder, ""};
  bool changed = false;
  int err = remove_tree(parent.get(), parts.back(), stop, changed);
  if (err == 0) return {Outcome::Removed, "", true};
  if (err == EINTR && stop) return {Outcome::Interrupted, "", changed};
  // Deletion ends at the first error and what is gone stays gone; `changed` tells the caller so.
  return {Outcome::Failed, std::strerror(err), changed};
}

}  // namespace foldersweep
