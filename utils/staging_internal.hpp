// Pieces the staging-buffer files share among themselves (not part of the C interface).
#pragma once

#include "kalvor_staging.h"

namespace kv::staging {

// Configured buffer size in bytes ("SWEEPER:staging buffer size"); -1 when unset.
int configured_size();

// Forget the cached System V ids (after this process created or removed the objects).
void forget_ids();

// Ends the process at once with a failure status, after the caller wrote the sync-off marker.
[[noreturn]] void end_process();

// Releases the lock, retrying until the kernel takes it.
void post_until_done();

}  // namespace kv::staging
