/*
 * Replaces gettimeofday for the program it is linked into: callers get the stored time while
 * g_fake is set and CLOCK_REALTIME otherwise. set_clock stores seconds and microseconds before it
 * raises g_fake, so the flag never goes up ahead of the time.
 */
#include "fake_clock.hpp"

#include <atomic>
#include <sys/time.h>
#include <time.h>

namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_sec{0};
std::atomic<long> g_usec{0};
}  // namespace

namespace kvevents {
void set_clock(int64_t sec, long usec) {
  g_sec = sec;
  g_usec = usec;
  g_fake = true;
}
void reset_clock() { g_fake = false; }
}  // namespace kvevents

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept {
  if (g_fake) {
    tv->tv_sec = static_cast<time_t>(g_sec.load());
    tv->tv_usec = g_usec.load();
    return 0;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}
