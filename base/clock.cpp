/*
 * Reads the monotonic clock in two units and sleeps out a span in milliseconds.
 */
#include "clock.h"

#include <errno.h>
#include <time.h>

int64_t Monotonic_Ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double Monotonic_Seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void Pause_Ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  // nanosleep puts the unslept rest back into ts, so a retry after a signal sleeps only that.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
