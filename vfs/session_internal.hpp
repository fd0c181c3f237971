// The connection's refresh of its groups and permissions, for the stat check of the same library
// (vfs_common.cpp).
#pragma once

#include "kalvor_session.h"

// The marker watch's generation while a stat check runs right after a reading of the watch that
// found nothing new in the map's folder, else 0. The enforcer's map look-up (perm_enforcer_support)
// then takes the persisted map's presence from the watch instead of asking the file system.
extern "C" unsigned long kv_marker_watch_fresh(void);

namespace kv::session {

// refresh_credentials; *fresh (when given) becomes the watch's generation when the watch held and
// saw nothing in the markers' folder, else 0.
void refresh_credentials(kv_connection_private_data_t *priv, unsigned long *fresh);

// Makes `generation` the fresh one (kv_marker_watch_fresh) for the scope's lifetime.
class FreshWatch {
 public:
  explicit FreshWatch(unsigned long generation);
  ~FreshWatch();
  FreshWatch(const FreshWatch &) = delete;
  FreshWatch &operator=(const FreshWatch &) = delete;
};

}  // namespace kv::session
