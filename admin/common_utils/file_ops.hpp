// File operations every administration tool repeats: backup and restore beside the file (or in a
// backup folder), atomic replacement that keeps the target's permission bits, JSON files and the
// share-name file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <sys/types.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace common_utils {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string read_text_file(const std::string &path);   // throws FileError naming the path
bool path_exists(const std::string &path);               // lstat succeeds
bool is_regular_file(const std::string &path);           // stat: a regular file

// Copies `path` to `directory` (default: the file's own) under its base name plus `suffix`,
// with the file's permission bits; creates the directory with parents. Logs
// "Backed up %s to %s" and gives the copy's path.
std::string backup_file(const std::string &path, const std::string &suffix = ".bak",
                        const std::optional<std::string> &directory = std::nullopt);

// Moves the copy made by backup_file back over `path`; logs "Restored %s to %s". Without a
// copy nothing happens. A failed move logs "Cannot restore backup file %s" and is passed on.
void restore_file(const std::string &path, const std::string &suffix = ".bak",
                  const std::optional<std::string> &directory = std::nullopt);

// Writes `text` to a new file and renames it over the existing `path`, which keeps its
// permission bits and owner. The temporary file is made in `temp_dir`, by default the target's
// own folder, so that the rename is atomic.
void replace_file_atomically(const std::string &text, const std::string &path,
                             const std::optional<std::string> &temp_dir = std::nullopt);
// The lines are written one after the other, unchanged (each carries its own line end).
void replace_file_atomically(const std::vector<std::string> &lines, const std::string &path,
                             const std::optional<std::string> &temp_dir = std::nullopt);

// Replaces `path` atomically as above, creating it with `mode` first when it does not exist.
void write_file_atomically(const std::string &text, const std::string &path, mode_t mode = 0644);

// Renames a file or folder; across file systems it is copied (links as links) and removed.
void move_path(const std::string &from, const std::string &to);

nlohmann::json read_json_dict_from_file(const std::string &path);
void write_json_dict_to_file(const nlohmann::json &value, const std::string &path);

// The share-name file's content without surrounding white space.
std::string get_sharename(const std::string &path = "/etc/kalvor/sharename.txt");

std::string strip(const std::string &s);

}  // namespace common_utils
