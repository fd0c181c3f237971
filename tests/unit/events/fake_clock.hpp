// Time of day under the test's control. The test executable defines gettimeofday itself, so the
// library code linked into it (stamping, audit interval, dump-file names) reads this clock.
#pragma once

#include <cstdint>

namespace kvevents {

// From now on gettimeofday answers sec.usec (until reset_clock).
void set_clock(int64_t sec, long usec = 0);
// Back to the real clock.
void reset_clock();

}  // namespace kvevents
