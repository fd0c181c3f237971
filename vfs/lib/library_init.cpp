// Load-time set-up of libkalvorvfs: the staging routines run in a session process here, so a
// flush switches to root first.
#include "kalvor_staging.h"

namespace {
__attribute__((constructor)) void kalvorvfs_loaded() { kv_staging_set_role(KV_STAGING_ROLE_LIBRARY); }
}  // namespace
