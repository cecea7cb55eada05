// The clock tests and benchmarks wait and time with: CLOCK_MONOTONIC, which no
// change of the wall clock moves.
#pragma once

#include <time.h>

namespace rktest {

// Seconds since an arbitrary start.
inline double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace rktest
