// Which folders of the data volume are still selected for synchronisation, compared the way the
// synchronisation service compares names: Unicode NFC with case folding, so that a name stored
// decomposed or in another case still names the same folder. Pure decisions: no file system.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace foldersweep {

// A run that cannot go on; its text is shown to the operator as it is.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NFC with case folding; a name that is not valid UTF-8 is compared byte for byte.
std::string canonical(std::string_view name);

class Selection {
 public:
  enum class Verdict { Keep, Descend, Remove };

  // Paths relative to the data root, each "/Shared" or "/Private" or below one of them (in any
  // case, trailing slashes ignored); any other path throws Failure
  // "Invalid selected folder path: <path>".
  explicit Selection(const std::vector<std::string> &selected);

  // For a folder's canonical path relative to the data root: selected (keep, do not descend),
  // on the way to a selected folder (descend), or neither (remove).
  Verdict classify(const std::string &canonical_path) const;

 private:
  std::unordered_set<std::string> selected_, ancestors_;
};

// Keeps the listed paths below /Shared and /Private; the two top-level folders themselves are
// replaced by their direct entries (as `entries_of` gives their names).
std::vector<std::string> clean_list(const std::vector<std::string> &listed,
                                    const std::function<std::vector<std::string>(const std::string &)> &entries_of);

// An answer to a yes/no question: exactly "yes" or "no"; anything else asks again.
enum class Answer { Yes, No, Again };
Answer answer_of(const std::string &line);

}  // namespace foldersweep
