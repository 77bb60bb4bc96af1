// Elapsed time for printed figures: seconds on the monotonic clock, to the
// nanosecond. Waits and deadlines go by Monotonic_Ms (clock.h); this is for
// benchmarks that time work shorter than a millisecond.
#ifndef VELLORA_BASE_ELAPSED_H
#define VELLORA_BASE_ELAPSED_H

#include <time.h>

inline double Elapsed_Seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

#endif
