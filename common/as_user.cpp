// Linked into libvellora as well: the C library only.
#include "as_user.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "account.h"

bool Run_As_For(const char* user, T_RUN_AS_* as) {
  if (!May_Act_For(user)) return false;
  T_ACCOUNT_ account;
  if (!Find_Account(user, &account)) {
    as->drop = false;
    as->uid = geteuid();
    as->gid = getegid();
    return true;
  }
  if (account.uid == 0) return false;
  as->drop = true;
  as->uid = account.uid;
  as->gid = account.gid;
  return true;
}

int Drop_To(const T_RUN_AS_& as) {
  if (!as.drop) return 0;
  // The groups first, while the right to change them is still there; the
  // user id last, after which nothing of root's is left.
  if (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0) return -1;
  // A way back to root would mean the drop did not happen.
  if (as.uid != 0 && setuid(0) == 0) return -1;
  return 0;
}

long long Now_Ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int Wait_Bounded(pid_t pid, int timeout_ms, int* status) {
  const long long deadline = Now_Ms() + timeout_ms;
  // Short naps first: most children end within a few milliseconds, and a
  // status request should not wait much longer than its engine did.
  long nap_us = 500;
  for (;;) {
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return 0;
    if (got < 0 && errno != EINTR) return -1;
    if (Now_Ms() >= deadline) break;
    timespec nap = {0, nap_us * 1000};
    nanosleep(&nap, nullptr);
    if (nap_us < 16000) nap_us *= 2;
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}
