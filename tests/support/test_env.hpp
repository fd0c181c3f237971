// Small helpers every test uses: paths of the tree, files, scratch folders, child processes.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace kvtest {

// Source and build folders (set by ctest through KV_SOURCE_DIR / KV_BINARY_DIR).
std::string source_dir();
std::string binary_dir();

// True inside scripts/sandbox.sh (fixed paths and IPC keys are private).
bool in_sandbox();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
bool exists(const std::string &path);
// Names in a folder, hidden ones left out; empty when it cannot be read.
std::vector<std::string> files_in(const std::string &dir);

// A fresh folder removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs argv without a shell; returns the exit status (128+signal when killed), output in *out.
int run(const std::vector<std::string> &argv, std::string *out = nullptr);

// Runs `program` with argv[0] = `argv0`, stdout and stderr kept apart (scratch files in `dir`).
struct SplitResult {
  int status = -1;
  std::string out, err;
};
SplitResult run_split(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                      const std::string &dir);

// System V shared segments of this IPC namespace (removed ones still attached included).
struct ShmSegment {
  long key = 0;
  int id = -1;
  size_t size = 0;
  int nattch = 0;
};
std::vector<ShmSegment> shm_segments();

// Polls `pred` every 10 ms up to `timeout_ms`.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 5000);

}  // namespace kvtest

#include <chrono>
#include <thread>
template <typename Pred>
bool kvtest::wait_until(Pred pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
