// The data volume as foldersweep walks and prunes it. Every step goes through descriptors opened
// without following symbolic links, starting at the data root: a link is never descended, never
// removed through, and a listed path that passes through one is refused, so deleting as root
// cannot reach anything outside the data root even if the tree changes while the operator reads
// the list.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "selection.hpp"

namespace foldersweep {

class DataTree {
 public:
  // Throws Failure when the root cannot be opened as a folder.
  explicit DataTree(const std::string &root);
  ~DataTree();
  DataTree(const DataTree &) = delete;
  DataTree &operator=(const DataTree &) = delete;

  // Folders that are neither selected nor on the way to a selected folder, relative to the root
  // ("/Shared/Archive"), in walk order: each folder's own verdicts in listing order, then the
  // folders it descends into. Hidden names are skipped.
  std::vector<std::string> find_folders_to_remove(const Selection &selection) const;

  // Names of the direct entries of a folder given relative to the root, hidden ones left out.
  std::vector<std::string> entries(const std::string &relative) const;

  enum class Outcome { Removed, Missing, NotAFolder, Refused, Failed, Interrupted };
  struct Removal {
    Outcome outcome;
    std::string error;     // why, for Refused and Failed
    bool changed = false;  // something was deleted (also when the removal stopped half-way)
  };
  // Deletes a folder given relative to the root with all its content; stops between entries
  // once `stop` is set.
  Removal remove_folder(const std::string &relative, const volatile std::sig_atomic_t &stop) const;

 private:
  int root_fd_;
};

}  // namespace foldersweep
