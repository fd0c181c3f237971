// Who may touch the shared objects: another local user may read the parameter block and nothing
// else; a session process (a user keeping root as saved uid) appends through the library.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>

#include "kalvor_manage_perms.h"
#include "staging_fixture.hpp"

namespace kvstaging {
namespace {

constexpr uid_t k_user = 65534;

int shm_id(int proj) { return shmget(ftok("/dev/null", proj), 0, 0); }

// errno of shmat as the caller (0 when it attached).
int attach_errno(int proj, int flags) {
  void *p = shmat(shm_id(proj), nullptr, flags);
  if (p == reinterpret_cast<void *>(-1)) return errno;
  shmdt(p);
  return 0;
}

int semop_errno(int id, short delta) {
  struct sembuf op = {0, delta, IPC_NOWAIT | SEM_UNDO};
  return semop(id, &op, 1) == 0 ? 0 : errno;
}

TEST_F(StagingTest, AnotherUserReadsTheParameterBlockAndTouchesNothingElse) {
  ASSERT_EQ(create_perm_map_semaphore(), 0);
  struct Case {
    const char *name;
    int (*attempt)();
    int expected_errno;
  } cases[] = {
      {"parameter block, read-only", [] { return attach_errno(KALVOR_PARAM_SHM_PROJ_ID, SHM_RDONLY); }, 0},
      {"parameter block, writable", [] { return attach_errno(KALVOR_PARAM_SHM_PROJ_ID, 0); }, EACCES},
      {"staging segment", [] { return attach_errno(KV_STAGING_SHM_PROJ_ID, SHM_RDONLY); }, EACCES},
      {"staging semaphore",
       [] { return semop_errno(semget(ftok("/dev/null", KV_STAGING_SEM_PROJ_ID), 1, 0), -1); }, EACCES},
      {"map semaphore set", [] { return semop_errno(perm_map_sem.sem, 1); }, EACCES},
      {"map index, read", [] { return semctl(perm_map_sem.sem, 0, GETVAL) == -1 ? errno : 0; }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int got = in_child([&] {
      if (setresuid(k_user, k_user, k_user) != 0) _exit(99);
      _exit(c.attempt());
    });
    EXPECT_EQ(got, c.expected_errno) << strerror(got);
  }
  destroy_perm_map();
}

TEST_F(StagingTest, SessionProcessAppendsAsRoot) {
  int got = in_child([] {
    kv_staging_set_role(KV_STAGING_ROLE_LIBRARY);
    if (setresuid(k_user, k_user, 0) != 0) _exit(99);
    if (append("from a session") != 0) _exit(1);
    uid_t r, e, s;
    getresuid(&r, &e, &s);
    _exit(r == k_user && e == k_user && s == 0 ? 0 : 2);  // back to the user afterwards
  });
  EXPECT_EQ(got, 0);
  staging_buffer_t *buf = get_eventstore_staging_buffer();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->num_records, 1u);
  put_eventstore_staging_buffer(buf);
}

}  // namespace
}  // namespace kvstaging
