// How one recorded fixed folder moves from the old mode-bit marker to the extended attribute,
// and what its row must say afterwards. The decisions live here, apart from the file system and
// the database, so that every combination is plain to read and to test.
#pragma once

#include <optional>
#include <string>

#include "sqlite_db.hpp"

namespace ffmigrate {

inline constexpr const char *kFixedFolderXattr = "user.kalvor.fixed_folder";

// The two marks a folder can carry; each returns an empty text on success, else the reason.
struct FolderMarks {
  virtual ~FolderMarks() = default;
  virtual std::string clear_old_marker(const std::string &path) = 0;  // drops the others-write bit
  virtual std::string set_attribute(const std::string &path) = 0;     // sets the empty xattr
};

// chmod_op / chmod_op_state as stored: NULL, 0, an empty text, "0" and "false" (any case) are
// false; every other value is true.
bool truth_of(const common_utils::DbValue &value);

// Converts one row's folder; gives the chmod_op_state to store, or nothing when the row stays.
// Failures of either mark are logged here and never stop the migration.
std::optional<bool> convert_folder(const std::string &path, bool op, bool state, FolderMarks &marks);

// The real marks, through a descriptor of the folder itself: a symbolic link in the last place
// of the path is never followed.
class DiskMarks : public FolderMarks {
 public:
  std::string clear_old_marker(const std::string &path) override;
  std::string set_attribute(const std::string &path) override;
};

}  // namespace ffmigrate
