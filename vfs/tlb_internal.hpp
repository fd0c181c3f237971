// The verdict cache's spill, for the permission check of the same library (vfs_common_tlb.cpp).
#pragma once

#include <cstddef>

#include "kalvor_session.h"

namespace kv::tlb {

// The verdict for (path, op) among the entries the cache gave up: KVPERMS_HAS_PERMS or
// KVPERMS_NO_PERM when known, KVPERMS_NOT_SET when the path is kept without this operation,
// KVPERMS_NOT_FOUND otherwise.
e_vfs_enforce_perms_t spilled_verdict(const char *path, e_fsop_type_t op, const kv_vfs_table_cache_t *cache);

// Paths the spill keeps (for tests).
size_t spilled_count(const kv_vfs_table_cache_t *cache);

}  // namespace kv::tlb
