// Pieces the staging-buffer files share among themselves (not part of the C interface).
#pragma once

#include "kalvor_staging.h"

namespace kv::staging {

// Configured buffer size in bytes ("SWEEPER:staging buffer size"); -1 when unset.
int configured_size();

// Forget the cached System V ids (after this process created or removed the objects) and drop
// this process's attachment of the segment.
void forget_ids();

// This process's attachment of the live segment, attached on first use and kept between appends
// and flushes; NULL with errno set when the segment cannot be attached. Call with the semaphore
// held: only then is "still the live segment" a fact. Never detach the result.
staging_buffer_t *live_buffer();

// Ends the process at once with a failure status, after the caller wrote the sync-off marker.
[[noreturn]] void end_process();

// Releases the lock, retrying until the kernel takes it.
void post_until_done();

}  // namespace kv::staging
