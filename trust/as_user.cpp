// Linked into libvellora as well: the C library only.
#include "as_user.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "account.h"
#include "clock.h"

extern char** environ;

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

void Reset_Signals() {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// Closes every descriptor from first on.
void Close_From(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, (unsigned)first, ~0u, 0u) == 0) return;
#endif
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      int fd = atoi(e->d_name);
      if (fd >= first && fd != own) close(fd);
    }
    closedir(dir);
    return;
  }
  struct rlimit limit;
  int last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < (rlim_t)(1 << 20)) {
    last = (int)limit.rlim_cur;
  }
  for (int fd = first; fd < last; ++fd) close(fd);
}

}  // namespace

void Close_Inherited() { Close_From(3); }

namespace {

constexpr int CHILD_ENV_MAX = 64;

// "HOME=" and the account's home folder; "/" where it has none or there is
// no account to drop to.
void Home_Of(const T_RUN_AS_& as, char* out, size_t cap) {
  const char* home = "/";
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (as.drop && getpwuid_r(as.uid, &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    home = found->pw_dir;
  }
  snprintf(out, cap, "HOME=%s", home);
}

// The child's whole environment: PATH, HOME, LANG, and the VELLORA_*
// variables (the install root and what the tests tell the stand-ins).
void Set_Child_Environment(char* home) {
  static char* env[CHILD_ENV_MAX + 1];
  // Where the parent has no PATH: the system's programs.
  static char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  int n = 0;
  char* own_path = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr && n < CHILD_ENV_MAX - 3; ++e) {
    if (strncmp(*e, "PATH=", 5) == 0) {
      own_path = *e;
    } else if (strncmp(*e, "LANG=", 5) == 0 || strncmp(*e, "VELLORA_", 8) == 0) {
      env[n++] = *e;
    }
  }
  env[n++] = own_path != nullptr ? own_path : path;
  env[n++] = home;
  env[n] = nullptr;
  environ = env;
}

struct T_EXEC_ {
  const char* const* argv;
};

void Run_Program(void* arg) {
  const char* const* argv = static_cast<T_EXEC_*>(arg)->argv;
  execv(argv[0], const_cast<char* const*>(argv));
  _exit(127);
}

// Standard input, output and error from io; /dev/null where io names none.
bool Set_Standard(const T_CHILD_IO_& io) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  const int from[3] = {io.in, io.out, io.err};
  // Moved above 2 first: a descriptor given for one of them may sit where
  // another is to go.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(from[i] >= 0 ? from[i] : null, F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) != i) return false;
  }
  return true;
}

}  // namespace

pid_t Start_As_User(const T_RUN_AS_& as, const T_CHILD_IO_& io, void (*run)(void* arg),
                    void* arg) {
  char home[PATH_MAX + 8];
  Home_Of(as, home, sizeof home);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A new session: no terminal of the parent's, and a process group of its
  // own that a bounded wait can end whole. A child just forked leads no
  // group, the one case where setsid fails.
  setsid();
  Reset_Signals();
  if (!Set_Standard(io)) _exit(127);
  // Everything above standard error goes (a lock, a root-only log, the
  // request's own pipes) but the working folder, kept as descriptor 3 until
  // it is entered after the drop.
  if (io.dir >= 0) {
    int dir = fcntl(io.dir, F_DUPFD_CLOEXEC, 3);
    if (dir < 0 || (dir != 3 && dup3(dir, 3, O_CLOEXEC) != 3)) _exit(127);
    Close_From(4);
  } else {
    Close_From(3);
  }
  if (Drop_To(as) != 0) _exit(127);
  if (io.dir >= 0 ? fchdir(3) != 0 : chdir("/") != 0) _exit(127);
  if (io.dir >= 0) close(3);
  Set_Child_Environment(home);
  run(arg);
  _exit(127);
}

pid_t Exec_As_User(const T_RUN_AS_& as, const T_CHILD_IO_& io, const char* const* argv) {
  T_EXEC_ exec = {argv};
  return Start_As_User(as, io, Run_Program, &exec);
}

int Wait_Bounded(pid_t pid, int timeout_ms, int* status) {
  const int64_t deadline = Monotonic_Ms() + timeout_ms;
  // Short naps first: most children end within a few milliseconds, and a
  // status request should not wait much longer than its engine did.
  long nap_us = 500;
  for (;;) {
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return 0;
    if (got < 0 && errno != EINTR) return -1;
    if (Monotonic_Ms() >= deadline) break;
    timespec nap = {0, nap_us * 1000};
    nanosleep(&nap, nullptr);
    if (nap_us < 16000) nap_us *= 2;
  }
  // Either may find nothing left to end (ESRCH): the wait below is what
  // counts.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}
