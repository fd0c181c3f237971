// The session's reserved user, whose events are never recorded.
#include "kalvor_events.h"
#include "kalvor_vfs.h"

extern "C" {

uid_t reserved_user_uid = 0;

void set_reserved_user_uid(uid_t uid) { reserved_user_uid = uid; }

}  // extern "C"
