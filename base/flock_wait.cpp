/*
 * Polls a non-blocking flock until it is granted, fails for good or the deadline passes.
 */
#include "flock_wait.h"

#include <errno.h>
#include <stdint.h>
#include <sys/file.h>

#include "clock.h"

bool Flock_Within(int fd, int wait_ms) {
  const int64_t deadline = Monotonic_Ms() + (wait_ms > 0 ? wait_ms : 0);
  int pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const int64_t left = deadline - Monotonic_Ms();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    Pause_Ms((int)(left < pause ? left : pause));
    // Doubles 1, 2, 4 and so on; 32 still doubles, so it settles at 64.
    if (pause < 50) pause *= 2;
  }
}
