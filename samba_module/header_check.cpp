// Compiles the contract headers as C++, which also runs their layout checks.
#include "kalvor_vfs.h"
#include "kalvor_staging.h" /* the saved-identity type is declared in both */
#include "kalvor_identity.h"

#define KV_COUNT_ONE(name) +1
static_assert(0 KV_VFS_BOUND_FUNCTIONS(KV_COUNT_ONE) == KV_VFS_BOUND_COUNT);
