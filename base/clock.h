// The one clock for waits and deadlines: monotonic, so that a clock set
// back or forward neither stretches nor cuts a wait.
#ifndef VELLORA_BASE_CLOCK_H
#define VELLORA_BASE_CLOCK_H

#include <stdint.h>

// Milliseconds on the monotonic clock (from some fixed point; only
// differences mean anything).
int64_t Monotonic_Ms();

// Seconds on the same clock, to the nanosecond: for figures that time work
// shorter than a millisecond.
double Monotonic_Seconds();

// Sleeps ms milliseconds, going on after a signal.
void Pause_Ms(int ms);

#endif
