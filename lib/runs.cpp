// The process table as /proc gives it: for each process its parent, state
// and start time from /proc/<pid>/stat, its owner from /proc/<pid>/status
// and its arguments from /proc/<pid>/cmdline. The owner comes first: only a
// process that could be one of the user's runs has its arguments read at
// all, so the processes of other accounts cost one small read each, however
// long their argument lists. Arguments are read only up to the longest a
// wrapper command can be; a longer list is no wrapper run, and of an engine
// only its first elements matter. Any process may end between two reads of
// its files; a file that cannot be read means the process is gone, and it
// is passed over.
//
// A stop works on a snapshot of the whole table, sorted by pid, so that the
// parent chain of each engine can be followed up to a wrapper run without
// reading /proc again for every step. The snapshot is taken anew on every
// poll: an engine that forks while it is being stopped is caught on the
// next round. The processes signalled are remembered with their start time,
// so a pid that the system hands to a new process is never taken for one of
// them.
#include "runs.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "account.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "proc_stat.h"
#include "user_lock.h"

namespace {

// A user's lock is held across a stop: its waits are counted in user_lock.h.
constexpr int TERM_WAIT_MS = STOP_TERM_WAIT_MS;
constexpr int KILL_WAIT_MS = STOP_KILL_WAIT_MS;
constexpr int POLL_MS = 50;
// A parent chain longer than this is a table that changed under the walk.
constexpr int MAX_CHAIN = 4096;
// A wrapper command is one line built in a path buffer; the shell that runs
// the script, or an emulator with its options, may stand in front of it.
// Arguments beyond this are never read.
constexpr size_t ARGS_MAX = 2 * PATH_BUF_SIZE;

// The argument vector, NUL-separated as the kernel keeps it, at most
// ARGS_MAX bytes of it; over that, too_long is set and only the elements
// read whole are kept.
struct T_ARGS_ {
  char text[ARGS_MAX + 2];
  size_t len = 0;
  bool too_long = false;
};

bool Read_Args(pid_t pid, T_ARGS_* args) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  args->len = 0;
  // One byte more than the cap tells a list that goes on.
  while (args->len < ARGS_MAX + 1) {
    ssize_t got = read(fd, args->text + args->len, ARGS_MAX + 1 - args->len);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    args->len += (size_t)got;
  }
  close(fd);
  args->too_long = args->len > ARGS_MAX;
  if (args->too_long) {
    // A cut element could name a program that the whole one does not.
    while (args->len > 0 && args->text[args->len - 1] != '\0') --args->len;
  }
  // A process that rewrote its arguments may have dropped the last NUL.
  args->text[args->len] = '\0';
  // Kernel threads and zombies have no arguments.
  return args->len > 0;
}

// The element after the one at offset at, or nullptr past the end.
const char* Next_Arg(const T_ARGS_& args, const char* at) {
  const char* next = at + strlen(at) + 1;
  return next < args.text + args.len ? next : nullptr;
}

// The program's own name or any path that ends in "/" and the name.
bool Names(const char* arg, const char* program) {
  size_t n = strlen(arg), m = strlen(program);
  if (n == m) return memcmp(arg, program, m) == 0;
  return n > m && arg[n - m - 1] == '/' && memcmp(arg + n - m, program, m) == 0;
}

// The app's own wrapper, by the full path through which every run starts it
// (the immediate run and the schedule line alike). A script of the same name
// elsewhere, or the app of another install root beside this one, is no run
// of ours.
bool Is_App_Wrapper(const char* arg) {
  const char* bin = App_Bin_Dir();
  size_t n = strlen(bin);
  return strncmp(arg, bin, n) == 0 && strcmp(arg + n, PROG_GRIVEWRAP) == 0;
}

bool Is_Wrapper_Of(const T_ARGS_& args, const char* user) {
  if (args.too_long) return false;
  for (const char* a = args.text; a != nullptr; a = Next_Arg(args, a)) {
    if (!Is_App_Wrapper(a)) continue;
    const char* next = Next_Arg(args, a);
    if (next != nullptr && strcmp(next, user) == 0) return true;
  }
  return false;
}

// The program is the first element, or the second where an interpreter
// (the shell of a script, an emulator) comes first.
bool Runs_Program(const T_ARGS_& args, const char* program) {
  const char* second = Next_Arg(args, args.text);
  return Names(args.text, program) || (second != nullptr && Names(second, program));
}

enum T_KIND_ : unsigned char { KIND_OTHER, KIND_WRAPPER, KIND_ENGINE };

struct T_ENTRY_ {
  pid_t pid;
  pid_t ppid;
  unsigned long long start;
  T_KIND_ kind;
};

struct T_TABLE_ {
  T_ENTRY_* entries = nullptr;
  size_t n = 0;
  size_t cap = 0;
};

bool Append(T_TABLE_* table, const T_ENTRY_& entry) {
  if (table->n == table->cap) {
    size_t cap = table->cap == 0 ? 512 : table->cap * 2;
    T_ENTRY_* grown = (T_ENTRY_*)realloc(table->entries, cap * sizeof(T_ENTRY_));
    if (grown == nullptr) return false;
    table->entries = grown;
    table->cap = cap;
  }
  table->entries[table->n++] = entry;
  return true;
}

struct T_OWNER_ {
  const char* user;
  bool has_account;
  uid_t uid;
};

T_OWNER_ Owner_Of(const char* user) {
  T_ACCOUNT_ account;
  T_OWNER_ owner = {user, false, 0};
  if (Find_Account(user, &account)) {
    owner.has_account = true;
    owner.uid = account.uid;
  }
  return owner;
}

// Whether the process may be one of the user's runs, by its owner alone:
// both its real and its effective user id are the account's (a run that su
// switched to the user). A name without an account has no processes of its
// own, so only a run that the app started can be its: one of root or of the
// app's own account. A process of anyone else that merely carries the
// wrapper path and the name among its arguments is no run.
bool May_Be_Run_Of(pid_t pid, const T_OWNER_& owner) {
  uid_t real, effective;
  if (!Read_Proc_Uids(pid, &real, &effective)) return false;
  if (owner.has_account) return real == owner.uid && effective == owner.uid;
  const uid_t app = geteuid();
  return (real == 0 || real == app) && (effective == 0 || effective == app);
}

T_KIND_ Kind_Of(const T_ARGS_& args, const T_OWNER_& owner) {
  if (Is_Wrapper_Of(args, owner.user)) return KIND_WRAPPER;
  // A pass that waits for its turn is stopped as one that runs.
  if ((Runs_Program(args, PROG_GRIVE) || Runs_Program(args, PROG_TURN)) &&
      !Runs_Program(args, PROG_GRIVEWRAP)) {
    return KIND_ENGINE;
  }
  return KIND_OTHER;
}

bool Pid_Name(const char* name, pid_t* pid) {
  if (!isdigit((unsigned char)name[0])) return false;
  char* end = nullptr;
  long value = strtol(name, &end, 10);
  if (*end != '\0' || value <= 0) return false;
  *pid = (pid_t)value;
  return true;
}

// Calls visit for every live process with its stat and its kind for the
// owner; stops early when visit says so. False when /proc cannot be listed.
template <class F>
bool For_Each_Process(const T_OWNER_& owner, T_ARGS_* args, F visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    pid_t pid;
    T_PROC_STAT_ stat;
    if (!Pid_Name(e->d_name, &pid) || !Read_Proc_Stat(pid, &stat) || Has_Ended(stat.state)) continue;
    T_KIND_ kind = KIND_OTHER;
    if (May_Be_Run_Of(pid, owner) && Read_Args(pid, args)) kind = Kind_Of(*args, owner);
    if (!visit(pid, stat, kind)) break;
  }
  closedir(dir);
  return true;
}

int By_Pid(const void* a, const void* b) {
  pid_t x = ((const T_ENTRY_*)a)->pid, y = ((const T_ENTRY_*)b)->pid;
  return x < y ? -1 : x > y;
}

const T_ENTRY_* Find(const T_TABLE_& table, pid_t pid) {
  T_ENTRY_ key = {pid, 0, 0, KIND_OTHER};
  return (const T_ENTRY_*)bsearch(&key, table.entries, table.n, sizeof(T_ENTRY_), By_Pid);
}

bool Descends_From_Wrapper(const T_TABLE_& table, const T_ENTRY_& entry) {
  pid_t up = entry.ppid;
  for (int step = 0; step < MAX_CHAIN && up > 0; ++step) {
    const T_ENTRY_* parent = Find(table, up);
    if (parent == nullptr) return false;
    if (parent->kind == KIND_WRAPPER) return true;
    up = parent->ppid;
  }
  return false;
}

// The processes signalled so far, by pid and start time.
struct T_TARGET_ {
  pid_t pid;
  unsigned long long start;
};

struct T_TARGETS_ {
  T_TARGET_* items = nullptr;
  size_t n = 0;
  size_t cap = 0;
};

bool Is_Alive(const T_TARGET_& target) {
  T_PROC_STAT_ stat;
  return Read_Proc_Stat(target.pid, &stat) && stat.start == target.start && !Has_Ended(stat.state);
}

// Signals the process only while it is still the one that was selected.
// Where a pidfd can be had, the pid is pinned first and checked after, so
// that not even a pid handed on between the check and the signal can be
// hit. Where it cannot, for whatever reason (an old kernel, a seccomp filter
// that answers EPERM, no descriptor left), the process is still stopped:
// the identity check comes right before a plain kill, and the window is the
// few instructions between the two. A process already gone fails the check.
void Signal(const T_TARGET_& target, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  int fd = (int)syscall(SYS_pidfd_open, target.pid, 0);
  if (fd >= 0) {
    bool alive = Is_Alive(target);
    bool sent = alive && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    close(fd);
    if (sent || !alive) return;
  }
#endif
  if (Is_Alive(target)) kill(target.pid, sig);
}

bool Is_Known(const T_TARGETS_& targets, pid_t pid, unsigned long long start) {
  for (size_t i = 0; i < targets.n; ++i) {
    if (targets.items[i].pid == pid && targets.items[i].start == start) return true;
  }
  return false;
}

bool Add_Target(T_TARGETS_* targets, const T_TARGET_& target) {
  if (targets->n == targets->cap) {
    size_t cap = targets->cap == 0 ? 16 : targets->cap * 2;
    T_TARGET_* grown = (T_TARGET_*)realloc(targets->items, cap * sizeof(T_TARGET_));
    if (grown == nullptr) return false;
    targets->items = grown;
    targets->cap = cap;
  }
  targets->items[targets->n++] = target;
  return true;
}

// Takes the table, picks the user's engines and sends sig to those not yet
// signalled. False when /proc cannot be listed.
bool Select_And_Signal(const T_OWNER_& owner, int sig, T_ARGS_* args, T_TARGETS_* targets) {
  T_TABLE_ table;
  bool complete = true;
  bool listed = For_Each_Process(owner, args, [&](pid_t pid, const T_PROC_STAT_& stat, T_KIND_ kind) {
    complete = Append(&table, {pid, stat.ppid, stat.start, kind});
    return complete;
  });
  if (!listed || !complete) {
    free(table.entries);
    return listed && complete;
  }
  qsort(table.entries, table.n, sizeof(T_ENTRY_), By_Pid);
  for (size_t i = 0; i < table.n; ++i) {
    const T_ENTRY_& e = table.entries[i];
    if (e.kind != KIND_ENGINE || Is_Known(*targets, e.pid, e.start)) continue;
    if (!Descends_From_Wrapper(table, e)) continue;
    T_TARGET_ target = {e.pid, e.start};
    // One that cannot be remembered is still signalled; it is found again
    // on the next round.
    Add_Target(targets, target);
    Signal(target, sig);
  }
  free(table.entries);
  return true;
}

bool All_Ended(const T_TARGETS_& targets) {
  for (size_t i = 0; i < targets.n; ++i) {
    if (Is_Alive(targets.items[i])) return false;
  }
  return true;
}

void Sleep_Ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Signals the user's engines with sig, round after round, until every one
// signalled has ended or wait_ms have passed. False when /proc cannot be
// listed at the first round.
bool Signal_Until_Ended(const T_OWNER_& owner, int sig, int wait_ms, T_ARGS_* args,
                        T_TARGETS_* targets) {
  for (size_t i = 0; i < targets->n; ++i) Signal(targets->items[i], sig);
  for (int waited = 0;; waited += POLL_MS) {
    bool listed = Select_And_Signal(owner, sig, args, targets);
    if (!listed && waited == 0 && targets->n == 0) return false;
    if (All_Ended(*targets)) return true;
    if (waited >= wait_ms) return true;
    Sleep_Ms(POLL_MS);
  }
}

}  // namespace

int Find_Wrapper_Run(const char* user) {
  T_OWNER_ owner = Owner_Of(user);
  T_ARGS_ args;
  bool found = false;
  bool listed = For_Each_Process(owner, &args, [&](pid_t, const T_PROC_STAT_&, T_KIND_ kind) {
    found = kind == KIND_WRAPPER;
    return !found;
  });
  if (!listed) return -1;
  return found ? 1 : 0;
}

int Stop_Engines(const char* user) {
  T_OWNER_ owner = Owner_Of(user);
  T_ARGS_ args;
  T_TARGETS_ targets;
  bool listed = Signal_Until_Ended(owner, SIGTERM, TERM_WAIT_MS, &args, &targets);
  if (listed && !All_Ended(targets)) {
    Signal_Until_Ended(owner, SIGKILL, KILL_WAIT_MS, &args, &targets);
  }
  free(targets.items);
  return listed ? 0 : -1;
}
