// What /proc tells of one process: its state, parent and start time, and
// its user ids. C library only: libvellora carries this too.
#ifndef VELLORA_BASE_PROC_STAT_H
#define VELLORA_BASE_PROC_STAT_H

#include <stddef.h>
#include <sys/types.h>

#include "read_all.h"

struct T_PROC_STAT_ {
  char state;
  pid_t ppid;
  unsigned long long start;  // clock ticks after boot
};

// False when the process is gone or its stat cannot be read.
bool Read_Proc_Stat(pid_t pid, T_PROC_STAT_* out);
// A zombie or a process on its way out.
bool Has_Ended(char state);
// The real and the effective user id.
bool Read_Proc_Uids(pid_t pid, uid_t* real, uid_t* effective);
// The command line, its words each ended by a NUL, at most cap - 1 bytes of
// it; the number of bytes read, 0 when there is none (a kernel thread, a
// process gone).
size_t Read_Proc_Args(pid_t pid, char* buf, size_t cap);
// The same through /proc open as proc and the process's entry name in it,
// for a walk of /proc that reads many: no path from the root each time.
size_t Read_Proc_Args_At(int proc, const char* pid_name, char* buf, size_t cap);

#endif
