// Pieces of the permission decision shared between the enforcer's files and its tests.
#pragma once

#include <cstdint>

#include "kalvor_enforce.h"
#include "kalvor_manage_perms.h"

namespace kv::enforce {

// The user's effective mask from one access list: the first explicit-enough user entry decides
// alone when it grants something other than navigation; otherwise the masks of every group
// entry of the user's groups (supplementary or primary) are OR-ed in. Inherited entries that
// carry the navigate bit never count: navigation does not pass to what lies below a folder.
uint32_t reduce_mask(const kalvor_acl_t *acl, const process_trustees_t *pts);

// True when a decision granted on these masks leaves the user only navigating the folder.
inline bool navigate_only(uint32_t perm_mask) {
  return perm_mask == KALVOR_PERM_MASK_NAVIGATE || perm_mask == KALVOR_PERM_MASK_VIEWER_ONLY;
}

// The current permission map for one evaluation (NULL when there is none), and its release.
// The attachment outlives the evaluation while its table stays the current one: attaching a map
// of a million elements anew costs a page fault for every page a lookup touches and a page-table
// teardown at the detach, many times the lookup itself. Every acquire still checks which table is
// current, so a swap takes effect at the next evaluation as before; a table that is no longer
// current is detached at the next acquire. Call with root identity (the tables are mode 000).
void *map_acquire();
// The table kept from an earlier evaluation when it is still the current one, else NULL (a table
// no longer current is let go). Needs no privilege.
void *map_kept();
void map_release(void *map);
// Detaches a kept table at once (tests and orderly shutdown).
void map_forget();

}  // namespace kv::enforce
