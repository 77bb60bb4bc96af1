// The clock of the platform's figure printers: seconds on the monotonic
// clock, finer than the app's millisecond clock, since a parse is timed in
// microseconds.
#ifndef VELLORA_PLATFORM_PERF_CLOCK_H
#define VELLORA_PLATFORM_PERF_CLOCK_H

#include <time.h>

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

#endif
