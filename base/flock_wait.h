// Taking an exclusive flock without waiting forever: a holder that hangs
// must not hang every later program with it.
#ifndef VELLORA_BASE_FLOCK_WAIT_H
#define VELLORA_BASE_FLOCK_WAIT_H

// Tries for the exclusive lock on fd for at most wait_ms (0: one try). The
// pause between tries grows from 1 ms to 50 ms, so that a short hold costs
// little and a long one few wake-ups. False when the time ran out (errno
// EWOULDBLOCK) or flock failed otherwise.
bool Flock_Within(int fd, int wait_ms);

#endif
