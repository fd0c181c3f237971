// The local synchronisation service's HTTP interface on the loopback address, as foldersweep
// uses it. Every request gives up when `stop` is set (a signal) or after a time limit.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace foldersweep {

class SyncService {
 public:
  explicit SyncService(const volatile std::sig_atomic_t &stop, std::string base = "http://127.0.0.1:8806")
      : stop_(stop), base_(std::move(base)) {}

  // The selected folder paths; throws Failure on an unreachable service or an unexpected answer.
  std::vector<std::string> selected_folders() const;
  // sync_type of the synchronisation status, "off" when the answer has none.
  std::string sync_type() const;
  // Asks the service to synchronise the remote folders again.
  void sync_remote_folders() const;

 private:
  std::string get(const std::string &path) const;

  const volatile std::sig_atomic_t &stop_;
  std::string base_;
};

}  // namespace foldersweep
