/* Compiles the enforcement library's contract headers as C, as the module includes them. */
#include "kalvor_vfs.h"
#include "kalvor_staging.h" /* the saved-identity type is declared in both */
#include "kalvor_identity.h"

#define KV_COUNT_ONE(name) +1
_Static_assert(0 KV_VFS_BOUND_FUNCTIONS(KV_COUNT_ONE) == KV_VFS_BOUND_COUNT,
               "bound-name list and count agree");
