// Children that run as a user, and waiting for them with a bound.
#ifndef VELLORA_COMMON_AS_USER_H
#define VELLORA_COMMON_AS_USER_H

#include <sys/types.h>

// Who a program started for a user runs as.
struct T_RUN_AS_ {
  bool drop;  // false: stays the asking program's own account
  uid_t uid;
  gid_t gid;
};

// How the outside program for the user name may run: as the user's account
// where the system has one, else as the app's own account (the effective
// user of the program that asks), whose folder nobody else can write in.
// False for an account whose uid is 0 (root, or an administrator kept at
// uid 0): a root program in a folder that a user writes would follow that
// user's links, so nothing runs for it.
bool Run_As_For(const char* user, T_RUN_AS_* as);

// In a child, before it runs anything: leaves every group, then takes the
// account's group and user id. 0, or -1 when any step failed (the child
// must then end without running anything).
int Drop_To(const T_RUN_AS_& as);

// Waits for the child pid (the leader of its own process group) to end,
// at most timeout_ms. 0 with its wait status when it ended; -1 when the
// time ran out, after its whole group was killed and the child reaped.
int Wait_Bounded(pid_t pid, int timeout_ms, int* status);

// Milliseconds on the monotonic clock.
long long Now_Ms();

#endif
