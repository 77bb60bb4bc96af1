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

// What a child that runs for a user gets of its parent. Descriptors -1
// stand for /dev/null.
struct T_CHILD_IO_ {
  int in = -1;
  int out = -1;
  int err = -1;
  // The folder the child works in, entered after the drop, so that the
  // kernel judges whether the account may; -1: "/".
  int dir = -1;
};

// The one way a child is started that runs as a user (or as the app's own
// account for a name without one): it inherits nothing of its parent's but
// what io names. In the child, before run(arg) is called: a session of its
// own (so it is the leader of its own process group too), every signal
// disposition at its default and none blocked, standard input, output and
// error from io, every other descriptor closed, the groups and ids dropped
// (Drop_To), the working folder io.dir, and an environment of PATH, HOME
// (the account's, or "/"), LANG and the VELLORA_* variables of the
// parent's alone. run must not return (it execs or _exits); a child whose
// set-up fails ends with 127 and runs nothing. The parent gets the child's
// pid, or -1.
pid_t Start_As_User(const T_RUN_AS_& as, const T_CHILD_IO_& io, void (*run)(void* arg),
                    void* arg);
// The same for a program: argv[0] is its path, started without a shell.
pid_t Exec_As_User(const T_RUN_AS_& as, const T_CHILD_IO_& io, const char* const* argv);

// The pieces of the child's clean slate, for a child that stays root (the
// library's detached pass start): default dispositions with none blocked,
// and every descriptor above standard error closed.
void Reset_Signals();
void Close_Inherited();

// Waits for the child pid (the leader of its own process group) to end,
// at most timeout_ms. 0 with its wait status when it ended; -1 when the
// time ran out, after its whole group was killed and the child reaped.
int Wait_Bounded(pid_t pid, int timeout_ms, int* status);

#endif
