// The daemon's start-up of the staging buffer: what a previous run left behind is saved first.
#pragma once

namespace kv::staging {

// Makes the staging semaphore and segment ready for a new daemon run, in this order, holding the
// semaphore throughout:
//  - a leftover semaphore is adopted when root owns it and nobody else may use it, else replaced;
//  - temporary files of flushes that died ("kvtemp…" in dir, not locked by a live writer) are
//    given their "pending_" name with their whole records, unless the leftover segment still
//    holds those records;
//  - a leftover segment with a sound header is flushed into a "pending_" file and then adopted
//    (or replaced when the configured size changed); an unsound one is removed, logging how many
//    bytes were dropped.
// 0 when the segment and semaphore are ready, -1 otherwise (logged).
int prepare_at_start(const char *dir);

}  // namespace kv::staging
