/* The one switch to root and back: the identity before it is saved by value in the caller's
 * frame, so a switch needs no allocation and nothing process-wide, and pairs cannot cross.
 *
 * Only the calling thread switches. Inside smbd every thread carries its own credentials (its
 * aio workers set theirs per job): glibc's set*id calls would change all of them mid-job and
 * signal each one on every switch, so the system calls are made directly.
 *
 * kv_root_enter(&saved, what) records the thread's user and group ids and makes it root unless it
 * already is: the real and effective user ids always, the effective group id too when `what` is
 * KV_ROOT_USER_AND_GROUP. A failed enter changes nothing. kv_root_leave(&saved) undoes exactly
 * what the enter changed (the group while still root, then the user) and never changes errno, so
 * a handler can leave after the real operation and still report that operation's error.
 *
 * Header-only: the Samba module (C), the library and the tools all use this same code without a
 * symbol of its own. The exported switches of the library are thin faces over it. */
#ifndef KALVOR_IDENTITY_H
#define KALVOR_IDENTITY_H

#include <errno.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KV_ROOT_USER = 1,           /* user ids only */
  KV_ROOT_USER_AND_GROUP = 3  /* user ids and the effective group id */
} kv_root_what_t;

/* What kv_root_enter changed (bits of kv_root_what_t). */
#define KV_ROOT_SWITCHED_USER 1u
#define KV_ROOT_SWITCHED_GROUP 2u

/* Failures of kv_root_enter, by the step that failed (errno from the system call). */
#define KV_ROOT_ERR_GET_UIDS (-1)
#define KV_ROOT_ERR_GET_GIDS (-2)
#define KV_ROOT_ERR_SET_UIDS (-3)
#define KV_ROOT_ERR_SET_GID (-4)

typedef struct kv_identity {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  unsigned int switched; /* KV_ROOT_SWITCHED_* */
} kv_identity_t;

static inline int kv_id_setresuid(uid_t r, uid_t e, uid_t s)
{
  return (int)syscall(SYS_setresuid, r, e, s);
}

static inline int kv_id_setresgid(gid_t r, gid_t e, gid_t s)
{
  return (int)syscall(SYS_setresgid, r, e, s);
}

/* 0 when the saved identity is back (or nothing was changed), -1 when a switch failed. */
static inline int kv_root_leave(kv_identity_t *saved)
{
  int err = errno;
  int rc = 0;

  if ((saved->switched & KV_ROOT_SWITCHED_GROUP) &&
      kv_id_setresgid((gid_t)-1, saved->egid, (gid_t)-1) != 0) {
    rc = -1;
  }
  if ((saved->switched & KV_ROOT_SWITCHED_USER) &&
      kv_id_setresuid(saved->ruid, saved->euid, saved->suid) != 0) {
    rc = -1;
  }
  saved->switched = 0;
  errno = err;
  return rc;
}

/* 0 when the thread now runs as root (it may have been already), else a KV_ROOT_ERR_*. */
static inline int kv_root_enter(kv_identity_t *saved, kv_root_what_t what)
{
  saved->switched = 0;
  /* System calls, like the switches: the header needs no feature-test macro from its user. */
  if (syscall(SYS_getresuid, &saved->ruid, &saved->euid, &saved->suid) != 0) {
    return KV_ROOT_ERR_GET_UIDS;
  }
  if (syscall(SYS_getresgid, &saved->rgid, &saved->egid, &saved->sgid) != 0) {
    return KV_ROOT_ERR_GET_GIDS;
  }
  /* The user first: only root may then take group 0. The saved user id stays, so a thread that
   * could switch before still can after leaving. */
  if (saved->euid != 0) {
    if (kv_id_setresuid(0, 0, (uid_t)-1) != 0) {
      return KV_ROOT_ERR_SET_UIDS;
    }
    saved->switched |= KV_ROOT_SWITCHED_USER;
  }
  if ((what & KV_ROOT_SWITCHED_GROUP) && saved->egid != 0) {
    if (kv_id_setresgid((gid_t)-1, 0, (gid_t)-1) != 0) {
      int err = errno;
      kv_root_leave(saved);
      errno = err;
      return KV_ROOT_ERR_SET_GID;
    }
    saved->switched |= KV_ROOT_SWITCHED_GROUP;
  }
  return 0;
}

/* kv_root_enter(saved, KV_ROOT_USER) for a caller that never reads the saved group ids: they are
 * left unread ((gid_t)-1), which spares a system call on every switch of the Samba module. */
static inline int kv_root_enter_user(kv_identity_t *saved)
{
  saved->switched = 0;
  saved->rgid = saved->egid = saved->sgid = (gid_t)-1;
  if (syscall(SYS_getresuid, &saved->ruid, &saved->euid, &saved->suid) != 0) {
    return KV_ROOT_ERR_GET_UIDS;
  }
  if (saved->euid != 0) {
    if (kv_id_setresuid(0, 0, (uid_t)-1) != 0) {
      return KV_ROOT_ERR_SET_UIDS;
    }
    saved->switched |= KV_ROOT_SWITCHED_USER;
  }
  return 0;
}

/* The log line of a failed kv_root_enter. */
static inline const char *kv_root_err_text(int rc)
{
  switch (rc) {
    case KV_ROOT_ERR_GET_UIDS:
      return "getresuid failed. Cannot change to root\n";
    case KV_ROOT_ERR_GET_GIDS:
      return "getresgid failed. Cannot change to root\n";
    case KV_ROOT_ERR_SET_GID:
      return "setresgid failed. Cannot change to root\n";
    default:
      return "setresuid failed. Cannot change to root\n";
  }
}

#ifdef __cplusplus
}  // extern "C"

namespace kv {

// Root for the length of a scope; the identity before it comes back at the end (or at leave()).
class RootScope {
 public:
  explicit RootScope(kv_root_what_t what = KV_ROOT_USER) noexcept : rc_(kv_root_enter(&saved_, what)) {}
  ~RootScope() { kv_root_leave(&saved_); }
  RootScope(const RootScope &) = delete;
  RootScope &operator=(const RootScope &) = delete;
  // True when the scope runs as root.
  bool ok() const noexcept { return rc_ == 0; }
  // Why the scope is not root (a KV_ROOT_ERR_*); 0 when it is.
  int error() const noexcept { return rc_; }
  // Back to the saved identity before the scope ends; a second leave does nothing.
  int leave() noexcept { return kv_root_leave(&saved_); }

 private:
  kv_identity_t saved_;
  int rc_;
};

}  // namespace kv
#endif

#endif
