// Saying that a call failed, for the calls whose failure must not pass
// unseen (a change of owner or mode, a signal, a child that could not be
// made) where the caller's answer does not carry it: one line on standard
// error, which is the console of whoever ran a program and the error log of
// the web server for the endpoint. errno is kept for the caller.
#ifndef VELLORA_BASE_FAILED_H
#define VELLORA_BASE_FAILED_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

// "<who>: <what>: <errno's text>".
inline void Report_Failed(const char* who, const char* what) {
  const int saved = errno;
  fprintf(stderr, "%s: %s: %s\n", who, what, strerror(saved));
  errno = saved;
}

#endif
