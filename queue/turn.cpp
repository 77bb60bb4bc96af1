// vellora-turn: a wrapper run's place in the pass queue (queue/turns.h).
//
//   vellora-turn wait USER FOLDER   waits for the pass's turn; exit status 0
//                                   when it may start its engine, 1 when the
//                                   queue is full, cannot be read or takes
//                                   no claim (the pass is skipped), 2 when
//                                   the user's settings no longer want this
//                                   pass, it was stopped (a signal, the
//                                   service's stop holding the queue) or
//                                   its claim could not be written again
//   vellora-turn done USER          gives the turn back
//
// grivewrap.sh runs it as the user; the turn is claimed for the wrapper (the
// parent), so it is freed when the wrapper ends whatever way it ends, and
// counts no longer than the longest pass. While
// it waits, the process list shows it below the wrapper: stopping the user's
// sync ends it like an engine, and it gives its place back on the way out.
// Right before it takes a turn it reads the user's settings again: a pause,
// another folder or an unlink since the pass was started ends it instead.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "fd.h"
#include "line.h"
#include "log_failure.h"
#include "names.h"
#include "paths.h"
#include "platform.h"
#include "turns.h"
#include "user_folder.h"
#include "user_name.h"

namespace {

constexpr int GO = 0;
constexpr int SKIPPED = 1;
constexpr int NOT_WANTED = 2;
constexpr int USAGE = 64;

volatile sig_atomic_t g_stop = 0;
void On_Stop(int) { g_stop = 1; }

struct T_ME_ {
  const char* user;
  pid_t wrapper;
  unsigned long long start;
  int claim = -1;
  int ticket = -1;
  unsigned long long said = 0;  // when the claim was last written
};

// A file of the queue that this account may read and write: its own,
// regular, with one name.
int Open_Own(int dir, const char* name) {
  T_FD_ fd(openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.Ok() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != geteuid()) {
    return -1;
  }
  return fd.Release();
}

bool Write_Line(int fd, const char* text) {
  size_t len = strlen(text);
  // Written over the old line in one go and cut after: a reader sees the
  // old claim or the new one, never none in between (W and R lines of one
  // wrapper are of one length).
  return pwrite(fd, text, len, 0) == (ssize_t)len && ftruncate(fd, (off_t)len) == 0;
}

// The ticket's change time is the user's place; a ticket that cannot be
// written leaves the user where it stood, ahead of where it should go.
// Nothing else depends on it, so the pass goes on and it is only said.
void Stamp_Ticket(int ticket, const char* line, const char* user) {
  if (!Write_Line(ticket, line)) Log_Failure("cannot stamp the queue ticket of", user);
}

bool Claim(T_ME_& me, char kind) {
  T_CLAIM_LINE_ claim;
  claim.kind = kind;
  claim.pid = me.wrapper;
  claim.start = me.start;
  claim.since = me.said = Boot_Ticks();
  char line[CLAIM_MAX + 1];
  return Format_Claim(claim, line) > 0 && Write_Line(me.claim, line);
}

// An emptied claim is a turn given back. One that will not empty still
// lapses when its wrapper ends, which it does right after this.
void Release_Claim(int claim, const char* user) {
  if (ftruncate(claim, 0) != 0) Log_Failure("cannot give back the queue claim of", user);
}

void Release(const T_ME_& me) {
  if (me.claim >= 0) Release_Claim(me.claim, me.user);
}

// The platform's settings reader and share mapping, loaded only by a pass
// about to take its turn: most passes of a round end at once, skipped, and
// need neither the platform nor the C++ run-time its libraries bring.
struct T_PLATFORM_ {
  decltype(&Get_Conf_File_Boolean_Value) get_boolean = nullptr;
  decltype(&Get_Conf_File_String_Value) get_string = nullptr;
  decltype(&Get_Phy_Path) phy_path = nullptr;
};

// The platform's library, found as the linker finds it: by the search
// path, where this program's run path ($ORIGIN/../lib) comes first. A
// dlopen that a sanitizer's run-time stands in for searches that
// run-time's path instead, so the run path is also tried by hand.
void* Open_Platform_Library() {
  constexpr char NAME[] = "libgeneral.so";
  if (void* lib = dlopen(NAME, RTLD_NOW | RTLD_LOCAL)) return lib;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == nullptr) return nullptr;
  *slash = '\0';
  T_LINE_ path;
  if (!path.Add(self).Add("/../lib/").Add(NAME).Ok()) return nullptr;
  return dlopen(path.Text(), RTLD_NOW | RTLD_LOCAL);
}

const T_PLATFORM_* Platform() {
  static T_PLATFORM_ platform;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // The names are the platform's C++ ones.
    void* lib = Open_Platform_Library();
    if (lib != nullptr) {
      platform.get_boolean = (decltype(platform.get_boolean))dlsym(
          lib, "_Z27Get_Conf_File_Boolean_ValuePKcS0_S0_Pi");
      platform.get_string = (decltype(platform.get_string))dlsym(
          lib, "_Z26Get_Conf_File_String_ValuePKcS0_S0_PcPi");
      platform.phy_path = (decltype(platform.phy_path))dlsym(lib, "_Z12Get_Phy_PathPKcPPc");
    }
  }
  return platform.get_boolean != nullptr && platform.get_string != nullptr &&
                 platform.phy_path != nullptr
             ? &platform
             : nullptr;
}

// The user's settings still want a pass of this folder: the config folder is
// there, the sync is not paused, and the folder setting maps to the folder
// the pass was started for. A config folder without settings has no say;
// settings that cannot be read (no platform) want nothing.
bool Still_Wanted(const char* user, const char* folder) {
  T_LINE_ dir, conf;
  if (!User_Folder(dir, user).Ok() || !User_File(conf, user, CONF_FILE_NAME).Ok()) return false;
  struct stat st;
  if (stat(dir.Text(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (access(conf.Text(), F_OK) != 0) return true;
  const T_PLATFORM_* platform = Platform();
  if (platform == nullptr) return false;
  int paused = 0;
  platform->get_boolean(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused) return false;
  char share[PATH_BUF_SIZE] = "";
  int size = PATH_BUF_SIZE;
  platform->get_string(conf.Text(), CONF_SECTION, KEY_FOLDER, share, &size);
  char* phy = nullptr;
  return share[0] != '\0' && platform->phy_path(share, &phy) == 0 && phy != nullptr &&
         strcmp(phy, folder) == 0;
}

int Poll_Ms() {
  const char* env = getenv("VELLORA_TURN_POLL_MS");
  int ms = env != nullptr ? atoi(env) : 0;
  return ms >= 10 && ms <= 10000 ? ms : 1000;
}

int Pidfd_Open(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  return (int)syscall(434, pid, 0);  // the same number on every architecture
#endif
}

// What a waiter sleeps on: the claims folder's changes, and the end of each
// wrapper whose claim stands between it and a turn.
struct T_WATCH_ {
  int notify = -1;                     // inotify of the claims folder
  int claims = -1;                     // the claims folder
  int ends[T_TURN_VIEW_::WATCH_MAX];   // pidfds of the wrappers counted
  int ended = 0;
  bool pidfds = true;                  // the kernel has them
  // Wake-ups by a claim emptied that gave no turn, as tokens: two at once,
  // then one a second. Turns come free a few times a minute, and the wake
  // that gives one ends the wait; an account that empties its own claim in
  // a loop only ever costs the others this many reads.
  double tokens = WAKE_BURST;
  double refilled_ms = 0;
  static constexpr double WAKE_BURST = 2;
  static constexpr double WAKES_PER_SECOND = 1;
  // The claims that matter, followed through the folder's events: every
  // claim written since the last look, and of those before it the ones
  // that counted then. A look reads these alone, whatever the number of
  // users; -1 when they are not known (no events, too many) and a look
  // reads the whole folder.
  static constexpr int KNOWN_MAX = 64;
  char known[KNOWN_MAX][NAME_MAX + 1];
  int known_count = -1;
  // And the whole folder is listed again now and then all the same.
  double relisted_ms = 0;
  int relist_ms = 10000;
};

void Relist(T_WATCH_& w) {
  w.known_count = w.notify >= 0 ? List_Claimed(w.known, T_WATCH_::KNOWN_MAX) : -1;
  w.relisted_ms = Monotonic_Ms();
}

bool Take_Events(T_WATCH_& w);

void Note_Written(T_WATCH_& w, const char* name) {
  if (w.known_count < 0) return;
  for (int i = 0; i < w.known_count; ++i) {
    if (strcmp(w.known[i], name) == 0) return;
  }
  size_t len = strlen(name);
  if (w.known_count == T_WATCH_::KNOWN_MAX || len > NAME_MAX) {
    w.known_count = -1;
    return;
  }
  memcpy(w.known[w.known_count++], name, len + 1);
}

// The queue as the user sees it now.
bool Look(T_WATCH_& w, const char* user, T_TURN_VIEW_* view) {
  // Claims written since the last events were taken are noted first.
  if (w.notify >= 0) Take_Events(w);
  if (w.known_count < 0 || Monotonic_Ms() - w.relisted_ms >= w.relist_ms) Relist(w);
  if (w.known_count < 0) return Read_Turns(user, view);
  return Read_Turns_Of(user, w.known, &w.known_count, view);
}

// Takes the folder's events; true when one of the claims they name is
// empty now: a pass gave its turn back, or a waiter left (both empty their
// claim, which is a change of its content). A claim written (a new waiter,
// a turn taken) frees nothing and wakes nobody: it is only noted for the
// next look.
bool Take_Events(T_WATCH_& w) {
  alignas(inotify_event) char events[4096];
  bool freed = false;
  ssize_t len;
  while ((len = read(w.notify, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= len;) {
      const inotify_event* e = (const inotify_event*)(events + at);
      at += (ssize_t)sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        w.known_count = -1;
        freed = true;
        continue;
      }
      if (e->len == 0 || e->name[0] == '\0') continue;
      struct stat st;
      if (fstatat(w.claims, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0) {
        freed = true;
      } else {
        Note_Written(w, e->name);
      }
    }
  }
  return freed;
}

void Forget_Ends(T_WATCH_& w) {
  for (int i = 0; i < w.ended; ++i) close(w.ends[i]);
  w.ended = 0;
}

// Watches the end of the wrappers a view counts. A pid whose start time no
// longer matches once its pidfd is open is some later process: the claim's
// own wrapper is gone already, and the next look sees it.
void Watch_Ends(T_WATCH_& w, const T_TURN_VIEW_& view) {
  Forget_Ends(w);
  for (int i = 0; w.pidfds && i < view.watched; ++i) {
    int fd = Pidfd_Open(view.watch_pid[i]);
    if (fd < 0) {
      if (errno == ENOSYS) w.pidfds = false;
      continue;
    }
    unsigned long long start = 0;
    if (!Process_Start(view.watch_pid[i], &start) || start != view.watch_start[i]) {
      close(fd);
      continue;
    }
    w.ends[w.ended++] = fd;
  }
}

// Sleeps until a turn may have come free or ms pass, whichever is first; a
// signal ends the sleep at once. A claim that lapses is no event, hence the
// caller's time limit.
void Wait_For_Release(T_WATCH_& w, int ms) {
  const double until = Monotonic_Ms() + ms;
  for (;;) {
    const double now = Monotonic_Ms();
    int left = (int)(until - now);
    if (left <= 0 || g_stop) return;
    w.tokens += (now - w.refilled_ms) / 1000.0 * T_WATCH_::WAKES_PER_SECOND;
    if (w.tokens > T_WATCH_::WAKE_BURST) w.tokens = T_WATCH_::WAKE_BURST;
    w.refilled_ms = now;
    struct pollfd p[T_TURN_VIEW_::WATCH_MAX + 1];
    int n = 0;
    // Out of tokens, the folder's events wait (inotify folds repeats of one
    // name together) until the next token comes.
    bool listen = w.notify >= 0 && w.tokens >= 1;
    if (listen) p[n++] = {w.notify, POLLIN, 0};
    for (int i = 0; i < w.ended; ++i) p[n++] = {w.ends[i], POLLIN, 0};
    int wait = left;
    if (w.notify >= 0 && !listen) {
      int refill = (int)((1 - w.tokens) * 1000.0 / T_WATCH_::WAKES_PER_SECOND) + 1;
      if (refill < wait) wait = refill;
    }
    int got = poll(p, (nfds_t)n, wait);
    if (got < 0 && errno != EINTR) return;
    if (got <= 0) continue;
    for (int i = listen ? 1 : 0; i < n; ++i) {
      if (p[i].revents != 0) return;  // a wrapper counted ended
    }
    if (Take_Events(w)) {
      w.tokens -= 1;
      return;
    }
  }
}

bool Open_Queue(T_ME_& me) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    T_FD_ claims(Open_Turn_Dir("claims"));
    T_FD_ turns(Open_Turn_Dir("turns"));
    if (claims.Ok() && turns.Ok()) {
      me.claim = Open_Own(claims.Get(), me.user);
      me.ticket = Open_Own(turns.Get(), me.user);
    }
    if (me.claim >= 0 && me.ticket >= 0) return true;
    // Root's own runs (names without an account) make their ticket here;
    // a user's is made by root when the user is scheduled.
    if (geteuid() != 0 || !Prepare_Turn_Ticket(me.user)) return false;
  }
  return false;
}

// How long to sleep before looking again: until the first counted claim
// lapses, a waiting claim must be said again, or the poll interval is over.
// With pidfds the end of every counted wrapper wakes the waiter, and the
// poll is only for what no event tells (a kernel's lost event, a queue of
// more counted claims than are watched): ten times as long.
int Sleep_Ms(const T_WATCH_& w, const T_TURN_VIEW_& view, const T_ME_& me, int poll_ms,
             unsigned long long longest) {
  int ms = w.pidfds && view.watched < T_TURN_VIEW_::WATCH_MAX ? 10 * poll_ms : poll_ms;
  const double tick_ms = 1000.0 / (double)sysconf(_SC_CLK_TCK);
  const unsigned long long now = Boot_Ticks();
  unsigned long long due = me.said + longest / 4;
  if (view.next_lapse != 0 && view.next_lapse < due) due = view.next_lapse;
  double until = due > now ? (double)(due - now) * tick_ms + 1 : 1;
  return until < ms ? (int)until : ms;
}

int Wait(const char* user, const char* folder) {
  T_ME_ me;
  me.user = user;
  me.wrapper = getppid();
  if (!Process_Start(me.wrapper, &me.start) || !Open_Queue(me)) return SKIPPED;
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = On_Stop;
  sigemptyset(&act.sa_mask);
  static const int STOPS[] = {SIGTERM, SIGINT, SIGHUP};
  for (int sig : STOPS) sigaction(sig, &act, nullptr);

  const int limit = Turn_Limit();
  const unsigned long long longest = Longest_Pass_Ticks();
  const int poll_ms = Poll_Ms();
  // A pass that would find the queue full ends before it claims: its claim
  // would only be emptied again, which every waiter takes for a turn given
  // back.
  T_TURN_VIEW_ view;
  if (!Read_Turns(user, &view) || Queue_Full(view, limit)) return SKIPPED;
  T_WATCH_ w;
  w.claims = Open_Turn_Dir("claims");
  w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.notify >= 0) {
    T_LINE_ claims;
    claims.Add(App_Dir()).Add("queue/claims");
    if (w.claims < 0 || !claims.Ok() || inotify_add_watch(w.notify, claims.Text(), IN_MODIFY) < 0) {
      close(w.notify);
      w.notify = -1;
    }
  }
  w.refilled_ms = Monotonic_Ms();
  w.relist_ms = 10 * poll_ms;
  if (!Claim(me, 'W')) return SKIPPED;
  // Two waiters that stepped back together try again at different times.
  unsigned seed = (unsigned)me.wrapper * 2654435761u;
  int result = NOT_WANTED;
  for (;;) {
    if (g_stop) break;
    if (!Look(w, user, &view)) {
      result = SKIPPED;
      break;
    }
    if (view.mine != 'W') {
      // Ours lapsed: we are here still, and say so.
      if (!Claim(me, 'W')) break;
    }
    if (Queue_Full(view, limit)) {
      result = SKIPPED;
      break;
    }
    if (view.running + view.ahead < limit) {
      if (Turns_Held() || !Still_Wanted(user, folder)) break;
      // Claim, look again, and keep the turn only if the others running
      // leave room: of passes claiming at once, the last to write always
      // sees every earlier claim, so no more than the limit ever stay.
      if (!Claim(me, 'R')) break;
      if (Look(w, user, &view) && view.running < limit && !g_stop && !Turns_Held()) {
        char line[64];
        snprintf(line, sizeof line, "%d %llu\n", (int)me.wrapper, me.start);
        // The ticket's new change time is the user's new place: last.
        Stamp_Ticket(me.ticket, line, user);
        Forget_Ends(w);
        return GO;
      }
      if (!Claim(me, 'W')) break;
      seed = seed * 1103515245u + 12345u;
      int ms = 10 + (int)(seed >> 16) % 90;
      struct timespec t = {0, (long)ms * 1000000L};
      nanosleep(&t, nullptr);
      continue;
    }
    if (Boot_Ticks() - me.said >= longest / 4 && !Claim(me, 'W')) break;
    Watch_Ends(w, view);
    Wait_For_Release(w, Sleep_Ms(w, view, me, poll_ms, longest));
  }
  Forget_Ends(w);
  Release(me);
  return result;
}

// Always 0: the pass is over whatever happens here, and the wrapper goes on
// to its logs.
int Done(const char* user) {
  T_FD_ fd;
  {
    T_FD_ claims(Open_Turn_Dir("claims"));
    if (!claims.Ok()) return 0;
    fd.Reset(Open_Own(claims.Get(), user));
  }
  if (!fd.Ok()) return 0;
  // Only the turn of the wrapper that calls: a later pass's claim stays.
  char buf[CLAIM_MAX + 1] = "";
  ssize_t got = pread(fd.Get(), buf, sizeof buf - 1, 0);
  T_CLAIM_LINE_ claim;
  if (got <= 0 || !Parse_Claim(buf, &claim) || claim.pid != getppid()) return 0;
  // The user's place moves back once more, to the end of the pass: a user
  // whose ticket was made while this pass ran (its first pass) goes before
  // this one next time.
  T_FD_ turns(Open_Turn_Dir("turns"));
  T_FD_ ticket(turns.Ok() ? Open_Own(turns.Get(), user) : -1);
  if (ticket.Ok()) {
    char line[64];
    snprintf(line, sizeof line, "%d\n", (int)claim.pid);
    Stamp_Ticket(ticket.Get(), line, user);
  }
  Release_Claim(fd.Get(), user);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "wait") == 0 && Is_User_Name_Usable(argv[2])) {
    return Wait(argv[2], argv[3]);
  }
  if (argc == 3 && strcmp(argv[1], "done") == 0 && Is_User_Name_Usable(argv[2])) {
    return Done(argv[2]);
  }
  fputs("usage: vellora-turn wait USER FOLDER | done USER\n", stderr);
  return USAGE;
}
