// The process table as /proc gives it. A process is judged in steps, each
// only for the processes the one before kept: the owner of /proc/<pid> (one
// fstatat), which sorts out every process of other accounts at the cost of
// a single system call; then its parent, state and start time from stat,
// its real and effective ids from status and its arguments from cmdline.
// The owner of /proc/<pid> is the process's effective id while it may be
// dumped, which a run of the user's is: su and the shell leave the account's
// ids alike and the engine is a readable program. (A process of the user's
// that made itself undumpable shows as root's and is passed over: the
// user's own doing, outside every run the app starts.) So for a user with an
// account, root's processes too cost one fstatat; for a name without one,
// root's and the app's are the ones read. Arguments are read only up to the longest a wrapper command
// can be; a longer list is no wrapper run, and of an engine only its first
// elements matter. Any process may end between two reads of its files; a
// file that cannot be read means the process is gone, and it is passed
// over.
//
// A stop works on a snapshot of the kept processes, sorted by pid, so that
// the parent chain of an engine can be followed up to a wrapper run without
// reading /proc again for every step (a process between a user's wrapper
// and her engine is hers, so it is kept too). The snapshot is taken anew on
// every poll: an engine that forks while it is being stopped is caught on
// the next round. The processes signalled are remembered with their start
// time, so a pid that the system hands to a new process is never taken for
// one of them.
#include "runs.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "account.h"
#include "clock.h"
#include "log_failure.h"
#include "grow.h"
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
constexpr char CONFIG_DIR_OPTION[] = "--config-dir";
constexpr int NO_USER = -1;

// The argument vector, NUL-separated as the kernel keeps it, at most
// ARGS_MAX bytes of it; over that, too_long is set and only the elements
// read whole are kept.
struct T_ARGS_ {
  char text[ARGS_MAX + 2];
  size_t len = 0;
  bool too_long = false;
};

bool Read_Args(int proc, const char* pid_name, T_ARGS_* args) {
  // One byte more than the cap tells a list that goes on.
  args->len = Read_Proc_Args_At(proc, pid_name, args->text, sizeof args->text);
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

// The rest of arg after the app directory dir, or nullptr when arg does not
// begin with it. The app's own wrapper and config folders go by the full
// path through which every run names them (the immediate run and the
// schedule line alike): a script of the same name elsewhere, or the app of
// another install root beside this one, is no run of ours.
const char* Below(const char* arg, const char* dir) {
  size_t n = strlen(dir);
  return strncmp(arg, dir, n) == 0 ? arg + n : nullptr;
}

bool Is_App_Wrapper(const char* arg) {
  const char* rest = Below(arg, App_Bin_Dir());
  return rest != nullptr && strcmp(rest, PROG_GRIVEWRAP) == 0;
}

// The program is the first element, or the second where an interpreter
// (the shell of a script, an emulator) comes first.
bool Runs_Program(const T_ARGS_& args, const char* program) {
  const char* second = Next_Arg(args, args.text);
  return Names(args.text, program) || (second != nullptr && Names(second, program));
}

// ---- The users looked for ----------------------------------------------------

struct T_SOUGHT_USER_ {
  const char* user;
  bool has_account;
  uid_t uid;
};

// The users of one search, sorted by name, and the ids whose processes may
// be theirs (the accounts', and root's and the app's where a name has no
// account), sorted.
struct T_USERS_ {
  T_SOUGHT_USER_* owners = nullptr;
  size_t n = 0;
  uid_t* uids = nullptr;
  size_t n_uids = 0;
  uid_t app = 0;
};

int By_Name(const void* a, const void* b) {
  return strcmp(((const T_SOUGHT_USER_*)a)->user, ((const T_SOUGHT_USER_*)b)->user);
}

int By_Uid(const void* a, const void* b) {
  uid_t x = *(const uid_t*)a, y = *(const uid_t*)b;
  return x < y ? -1 : x > y;
}

void Free_Users(T_USERS_* users) {
  free(users->owners);
  free(users->uids);
  users->owners = nullptr;
  users->uids = nullptr;
}

bool Make_Users(const char* const* names, size_t count, T_USERS_* users) {
  users->app = geteuid();
  users->owners = (T_SOUGHT_USER_*)malloc((count + 1) * sizeof(T_SOUGHT_USER_));
  users->uids = (uid_t*)malloc((count + 2) * sizeof(uid_t));
  if (users->owners == nullptr || users->uids == nullptr) {
    Free_Users(users);
    return false;
  }
  bool without_account = false;
  for (size_t i = 0; i < count; ++i) {
    T_SOUGHT_USER_ owner = {names[i], false, 0};
    T_ACCOUNT_ account;
    if (Find_Account(names[i], &account)) {
      owner.has_account = true;
      owner.uid = account.uid;
      users->uids[users->n_uids++] = account.uid;
    } else {
      without_account = true;
    }
    users->owners[users->n++] = owner;
  }
  if (without_account) {
    users->uids[users->n_uids++] = 0;
    users->uids[users->n_uids++] = users->app;
  }
  // (An empty list may have no array at all, which qsort and bsearch must
  // not be handed.)
  if (users->n > 0) qsort(users->owners, users->n, sizeof(T_SOUGHT_USER_), By_Name);
  if (users->n_uids > 0) qsort(users->uids, users->n_uids, sizeof(uid_t), By_Uid);
  return true;
}

int Find_User(const T_USERS_& users, const char* name) {
  T_SOUGHT_USER_ key = {name, false, 0};
  const T_SOUGHT_USER_* found =
      users.n == 0 ? nullptr
                   : (const T_SOUGHT_USER_*)bsearch(&key, users.owners, users.n, sizeof(T_SOUGHT_USER_),
                                              By_Name);
  return found == nullptr ? NO_USER : (int)(found - users.owners);
}

bool May_Be_Owned(const T_USERS_& users, uid_t uid) {
  return users.n_uids > 0 &&
         bsearch(&uid, users.uids, users.n_uids, sizeof(uid_t), By_Uid) != nullptr;
}

// Whether a process with these ids may be one of the user's runs: one that
// su switched to the account, both ids the account's. A name without an
// account has no processes of its own, so only a run that the app started
// can be its: one of root or of the app's own account. A process of anyone
// else that merely carries the wrapper path and the name among its
// arguments is no run.
bool Is_Owner(const T_USERS_& users, int user, uid_t real, uid_t effective) {
  const T_SOUGHT_USER_& owner = users.owners[user];
  if (owner.has_account) return real == owner.uid && effective == owner.uid;
  return (real == 0 || real == users.app) && (effective == 0 || effective == users.app);
}

// ---- What a process is -------------------------------------------------------

enum T_KIND_ : unsigned char { KIND_OTHER, KIND_WRAPPER, KIND_ENGINE };

struct T_ENTRY_ {
  pid_t pid;
  pid_t ppid;
  unsigned long long start;
  uid_t real;
  uid_t effective;
  int user;  // the user it is known to be of, or NO_USER
  T_KIND_ kind;
};

// The user after the app's wrapper in the arguments, where its owner fits.
int Wrapper_User(const T_ARGS_& args, const T_USERS_& users, const T_ENTRY_& e) {
  if (args.too_long) return NO_USER;
  for (const char* a = args.text; a != nullptr; a = Next_Arg(args, a)) {
    if (!Is_App_Wrapper(a)) continue;
    const char* next = Next_Arg(args, a);
    int user = next == nullptr ? NO_USER : Find_User(users, next);
    if (user != NO_USER && Is_Owner(users, user, e.real, e.effective)) return user;
  }
  return NO_USER;
}

// The user whose config folder follows "--config-dir", where its owner fits.
int Config_Dir_User(const T_ARGS_& args, const T_USERS_& users, const T_ENTRY_& e) {
  for (const char* a = args.text; a != nullptr; a = Next_Arg(args, a)) {
    if (strcmp(a, CONFIG_DIR_OPTION) != 0) continue;
    const char* next = Next_Arg(args, a);
    const char* name = next == nullptr ? nullptr : Below(next, App_Etc_Dir());
    int user = name == nullptr ? NO_USER : Find_User(users, name);
    if (user != NO_USER && Is_Owner(users, user, e.real, e.effective)) return user;
  }
  return NO_USER;
}

void Classify(const T_ARGS_& args, const T_USERS_& users, T_ENTRY_* e) {
  e->kind = KIND_OTHER;
  e->user = Wrapper_User(args, users, *e);
  if (e->user != NO_USER) {
    e->kind = KIND_WRAPPER;
    return;
  }
  if (Runs_Program(args, PROG_GRIVEWRAP)) return;
  if (Runs_Program(args, PROG_GRIVE)) {
    e->kind = KIND_ENGINE;
    e->user = Config_Dir_User(args, users, *e);
  } else if (Runs_Program(args, PROG_TURN)) {
    // A pass that waits for its turn is stopped as one that runs.
    e->kind = KIND_ENGINE;
  }
}

bool Pid_Name(const char* name, pid_t* pid) {
  if (!isdigit((unsigned char)name[0])) return false;
  char* end = nullptr;
  long value = strtol(name, &end, 10);
  if (*end != '\0' || value <= 0) return false;
  *pid = (pid_t)value;
  return true;
}

// Whether the arguments could make a run of anyone's: the app's wrapper
// among them, or the engine or turn helper as the program. Cheaper than
// reading the process's ids for every process of root's.
bool Might_Be_Run(const T_ARGS_& args) {
  if (Runs_Program(args, PROG_GRIVE) || Runs_Program(args, PROG_TURN)) return true;
  if (args.too_long) return false;
  for (const char* a = args.text; a != nullptr; a = Next_Arg(args, a)) {
    if (Is_App_Wrapper(a)) return true;
  }
  return false;
}

// Calls visit for every live process that may belong to one of the users,
// with what it is; stops early when visit says so. With tree, every such
// process comes with its parent and start time (a stop follows parent
// chains); without, only those that may be runs, and without them. False
// when /proc cannot be listed.
template <class F>
bool For_Each_Candidate(const T_USERS_& users, bool tree, T_ARGS_* args, F visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  const int proc = dirfd(dir);
  while (dirent* d = readdir(dir)) {
    pid_t pid;
    struct stat st;
    if (!Pid_Name(d->d_name, &pid) || fstatat(proc, d->d_name, &st, 0) != 0 ||
        !May_Be_Owned(users, st.st_uid)) {
      continue;
    }
    T_ENTRY_ e = {pid, 0, 0, 0, 0, NO_USER, KIND_OTHER};
    if (tree) {
      T_PROC_STAT_ stat;
      if (!Read_Proc_Stat(pid, &stat) || Has_Ended(stat.state)) continue;
      e.ppid = stat.ppid;
      e.start = stat.start;
    }
    // A zombie has no arguments.
    const bool has_args = Read_Args(proc, d->d_name, args);
    if (!tree && (!has_args || !Might_Be_Run(*args))) continue;
    if (!Read_Proc_Uids(pid, &e.real, &e.effective)) continue;
    if (has_args) Classify(*args, users, &e);
    if (!visit(e)) break;
  }
  closedir(dir);
  return true;
}

// ---- Stopping ----------------------------------------------------------------

// The kept processes of one snapshot, sorted by pid once it is whole.
using T_TABLE_ = T_GROW_<T_ENTRY_>;
constexpr size_t TABLE_FIRST_ROOM = 512;

int By_Pid(const void* a, const void* b) {
  pid_t x = ((const T_ENTRY_*)a)->pid, y = ((const T_ENTRY_*)b)->pid;
  return x < y ? -1 : x > y;
}

const T_ENTRY_* Find(const T_TABLE_& table, pid_t pid) {
  T_ENTRY_ key = {pid, 0, 0, 0, 0, NO_USER, KIND_OTHER};
  if (table.Size() == 0) return nullptr;
  return (const T_ENTRY_*)bsearch(&key, table.Items(), table.Size(), sizeof(T_ENTRY_), By_Pid);
}

// The user of the nearest wrapper run above the entry, or NO_USER.
int Wrapper_Above(const T_TABLE_& table, const T_ENTRY_& entry) {
  pid_t up = entry.ppid;
  for (int step = 0; step < MAX_CHAIN && up > 0; ++step) {
    const T_ENTRY_* parent = Find(table, up);
    if (parent == nullptr) return NO_USER;
    if (parent->kind == KIND_WRAPPER) return parent->user;
    up = parent->ppid;
  }
  return NO_USER;
}

// Whether an engine entry is one of the users': by its own config folder,
// or as a descendant of one of their wrapper runs that runs as the same
// owner.
bool Is_Users_Engine(const T_USERS_& users, const T_TABLE_& table, const T_ENTRY_& e) {
  if (e.kind != KIND_ENGINE) return false;
  if (e.user != NO_USER) return true;
  int user = Wrapper_Above(table, e);
  return user != NO_USER && Is_Owner(users, user, e.real, e.effective);
}

// The processes signalled so far, by pid and start time.
struct T_TARGET_ {
  pid_t pid;
  unsigned long long start;
};

using T_TARGETS_ = T_GROW_<T_TARGET_>;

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
  // One that ended in the meantime is stopped already; any other refusal
  // leaves an engine running that the caller believes stopped.
  if (Is_Alive(target) && kill(target.pid, sig) != 0 && errno != ESRCH) {
    Log_Failure("an engine could not be signalled", nullptr);
  }
}

bool Is_Known(const T_TARGETS_& targets, pid_t pid, unsigned long long start) {
  for (size_t i = 0; i < targets.Size(); ++i) {
    if (targets[i].pid == pid && targets[i].start == start) return true;
  }
  return false;
}

// Takes the table, picks the users' engines and sends sig to those not yet
// signalled. False when /proc cannot be listed.
bool Select_And_Signal(const T_USERS_& users, int sig, T_ARGS_* args, T_TARGETS_* targets) {
  T_TABLE_ table(TABLE_FIRST_ROOM);
  bool complete = true;
  bool listed = For_Each_Candidate(users, true, args, [&](const T_ENTRY_& e) {
    complete = table.Push(e);
    return complete;
  });
  if (!listed || !complete) return listed && complete;
  if (table.Size() > 0) qsort(table.Items(), table.Size(), sizeof(T_ENTRY_), By_Pid);
  for (size_t i = 0; i < table.Size(); ++i) {
    const T_ENTRY_& e = table[i];
    if (Is_Known(*targets, e.pid, e.start) || !Is_Users_Engine(users, table, e)) continue;
    T_TARGET_ target = {e.pid, e.start};
    // One that cannot be remembered is still signalled; it is found again
    // on the next round.
    targets->Push(target);
    Signal(target, sig);
  }
  return true;
}

bool All_Ended(const T_TARGETS_& targets) {
  for (size_t i = 0; i < targets.Size(); ++i) {
    if (Is_Alive(targets[i])) return false;
  }
  return true;
}

// Signals the users' engines with sig, round after round, until every one
// signalled has ended or wait_ms have passed. False when /proc cannot be
// listed at the first round.
bool Signal_Until_Ended(const T_USERS_& users, int sig, int wait_ms, T_ARGS_* args,
                        T_TARGETS_* targets) {
  for (size_t i = 0; i < targets->Size(); ++i) Signal((*targets)[i], sig);
  for (int waited = 0;; waited += POLL_MS) {
    bool listed = Select_And_Signal(users, sig, args, targets);
    if (!listed && waited == 0 && targets->Size() == 0) return false;
    if (All_Ended(*targets)) return true;
    if (waited >= wait_ms) return true;
    Pause_Ms(POLL_MS);
  }
}

}  // namespace

int Find_Run(const char* user) {
  T_USERS_ users;
  if (!Make_Users(&user, 1, &users)) return -1;
  T_ARGS_ args;
  bool found = false;
  bool listed = For_Each_Candidate(users, false, &args, [&](const T_ENTRY_& e) {
    found = e.user != NO_USER;
    return !found;
  });
  Free_Users(&users);
  if (!listed) return -1;
  return found ? 1 : 0;
}

int Stop_Engines_Of(const char* const* names, size_t count) {
  T_USERS_ users;
  if (!Make_Users(names, count, &users)) return -1;
  T_ARGS_ args;
  T_TARGETS_ targets;
  bool listed = Signal_Until_Ended(users, SIGTERM, TERM_WAIT_MS, &args, &targets);
  if (listed && !All_Ended(targets)) {
    Signal_Until_Ended(users, SIGKILL, KILL_WAIT_MS, &args, &targets);
  }
  Free_Users(&users);
  return listed ? 0 : -1;
}

int Stop_Engines(const char* user) { return Stop_Engines_Of(&user, 1); }
