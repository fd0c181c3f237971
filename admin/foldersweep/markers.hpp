// The appliance's markers that foldersweep reads and writes, and where its data lives.
#pragma once

#include <string>

namespace foldersweep {

inline constexpr const char *kSyncLock = "/kalvor/.conf/.sync_in_progress";
inline constexpr const char *kSyncOff = "/kalvor/.conf/sync.off";
inline constexpr const char *kDirtyMarker = "/kalvor/.conf/kalvor_event_status.dirty";
inline constexpr const char *kDirtyReason = "clear_ea_entries_for_deselected_folders";

// /kalvor/data when /kalvor/Shared is a symbolic link (the btrfs layout), else /kalvor.
std::string data_root();

// Synchronisation paused through the sync-off marker for the scope of the object. A marker that
// was already there (written because events may have been lost) is not ours: it stays.
class SyncPause {
 public:
  SyncPause() = default;
  ~SyncPause() { end(); }
  SyncPause(const SyncPause &) = delete;
  SyncPause &operator=(const SyncPause &) = delete;
  void begin();  // throws Failure when the marker cannot be made
  void end();

 private:
  bool owned_ = false;
};

// Asks the synchronisation service to rescan its event database.
void write_dirty_marker();

}  // namespace foldersweep
