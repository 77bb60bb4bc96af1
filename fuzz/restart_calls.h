// libFuzzer checks for slow inputs with a SIGALRM timer whose handler does
// not restart interrupted calls. A target whose code under test reads a pipe
// (a shell's output, a listing through popen) would then see EINTR now and
// then, which the programs never see: they install no signal handlers.
// Making the handler restart those calls keeps the timer working and takes
// away the false alarms.
#ifndef VELLORA_FUZZ_RESTART_CALLS_H
#define VELLORA_FUZZ_RESTART_CALLS_H

#include <signal.h>

// Call from the first input on: libFuzzer has set its handler by then.
inline void Restart_Interrupted_Calls() {
  static bool done = false;
  if (done) return;
  struct sigaction action;
  if (sigaction(SIGALRM, nullptr, &action) == 0 && !(action.sa_flags & SA_RESTART)) {
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
  }
  done = true;
}

#endif
