// Identity switches of the calling thread only. Inside smbd every thread carries its own
// credentials (its aio workers set theirs per job): glibc's set*id calls would change all of them
// mid-job and signal each one on every switch.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kv::ids {

inline int thread_setresuid(uid_t r, uid_t e, uid_t s) { return static_cast<int>(syscall(SYS_setresuid, r, e, s)); }
inline int thread_setresgid(gid_t r, gid_t e, gid_t s) { return static_cast<int>(syscall(SYS_setresgid, r, e, s)); }
inline int thread_seteuid(uid_t e) { return thread_setresuid(static_cast<uid_t>(-1), e, static_cast<uid_t>(-1)); }
inline int thread_setegid(gid_t e) { return thread_setresgid(static_cast<gid_t>(-1), e, static_cast<gid_t>(-1)); }

}  // namespace kv::ids
