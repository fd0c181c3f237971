// Pieces the staging-buffer files share among themselves (not part of the C interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/ipc.h>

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

// Mode of the staging segment and semaphore: root's alone (session processes append as root).
constexpr int k_ipc_mode = 0600;
// Whether a leftover object may be adopted: created and owned by root, with exactly our mode.
bool trusted_ipc(const struct ipc_perm &perm);
// The staging semaphore, created with value 1 or adopted when trusted (an untrusted one is
// replaced); its id or -1.
int open_trusted_semaphore();

// How this process waits for the semaphore. Waits go in slices of a second; after each slice
// `abort` (when given) may end the wait with ECANCELED, and with `repair` a lock whose last holder
// is dead while it is still taken (a holder without SEM_UNDO) is given back. Only one process, the
// daemon, may repair: two repairers could both take the lock.
void set_wait_policy(bool (*abort)(void), bool repair);

// Releases the lock, retrying until the kernel takes it.
void post_until_done();

// The flush mark: while a flush writes its temporary file "kvtempXXXXXX", the header's
// last_flush_time (otherwise always 0 in the staging segment) holds the six-character suffix.
// Emptying the segment clears it. All three are called with the semaphore held.
void set_flush_mark(staging_buffer_t *buf, const char *tmpname);
void clear_flush_mark(staging_buffer_t *buf, const char *tmpname);  // only when the mark is tmpname's
// The temporary file's name ("kvtempXXXXXX") the mark names, or "" when there is none.
std::string flush_mark_name(const staging_buffer_t *buf);
// Removes the temporary file of a flush that died after setting its mark (its records are still
// in the segment) and clears the mark.
void drop_dead_flush(staging_buffer_t *buf, const char *dir);

// Length of the run of whole, signed records at the start of data (at most len bytes), and their
// number in *count when count is given.
size_t whole_records(const unsigned char *data, size_t len, uint32_t *count = nullptr);

}  // namespace kv::staging
