#include "turns.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "account.h"
#include "app_dir.h"
#include "dir_entries.h"
#include "durable.h"
#include "fd.h"
#include "line.h"
#include "log_failure.h"
#include "outside.h"
#include "paths.h"
#include "proc_stat.h"
#include "user_name.h"

namespace {

constexpr char QUEUE_DIR[] = "queue";
constexpr char LIMIT_FILE[] = "max_passes";
constexpr char LONGEST_PASS_FILE[] = "longest_pass";
constexpr char HELD_FILE[] = "held";
constexpr long long DEFAULT_LONGEST_PASS_SECONDS = 3600;

bool Runs_As(pid_t pid, uid_t uid) {
  uid_t real = 0, effective = 0;
  return Read_Proc_Uids(pid, &real, &effective) && real == uid && effective == uid;
}

bool Is_Trusted_Dir(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & 022) == 0;
}

// A number on the one line of a small file in the app directory, within
// [low, high]; fallback when there is none.
long long App_Number(const char* name, long long low, long long high, long long fallback) {
  T_LINE_ path;
  path.Add(App_Dir()).Add(name);
  if (!path.Ok()) return fallback;
  T_FD_ fd(open(path.Text(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Ok()) return fallback;
  char buf[32];
  bool got = Read_Small(fd.Get(), buf, sizeof buf);
  char* end = nullptr;
  long long n = got ? strtoll(buf, &end, 10) : 0;
  if (got && end != buf && (*end == '\n' || *end == '\0') && n >= low && n <= high) return n;
  return fallback;
}

struct T_CLAIM_INFO_ {
  char kind = 0;  // CLAIM_WAIT, CLAIM_RUN, or 0 for a claim that counts for nothing
  pid_t pid = 0;
  unsigned long long start = 0;
  unsigned long long lapses = 0;  // when it stops counting, clock ticks after boot
};

// The claim of one entry, checked against its wrapper run. A claim that
// cannot be read or understood counts for nothing: the queue's bound is for
// the app's own passes, and a user who spoils her own claim only loses her
// place.
T_CLAIM_INFO_ Read_Claim(int claims, const char* name, unsigned long long now,
                         unsigned long long longest) {
  T_CLAIM_INFO_ info;
  struct stat st;
  if (fstatat(claims, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0 || st.st_size > (off_t)CLAIM_MAX) {
    return info;
  }
  char buf[CLAIM_MAX + 1];
  {
    T_FD_ fd(openat(claims, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Ok() || !Read_Small(fd.Get(), buf, sizeof buf) || fstat(fd.Get(), &st) != 0) {
      return info;
    }
  }
  T_CLAIM_LINE_ claim;
  if (!Parse_Claim(buf, &claim)) return info;
  // A claim says when it began, but no earlier than its wrapper started
  // and no later than now.
  unsigned long long since = claim.since;
  if (since < claim.start) since = claim.start;
  if (since > now) since = now;
  if (now - since >= longest) return info;
  if (!Process_Is(claim.pid, claim.start, st.st_uid) || !Is_Wrapper_Of(claim.pid, name)) {
    return info;
  }
  info.kind = claim.kind;
  info.pid = claim.pid;
  info.start = claim.start;
  info.lapses = since + longest;
  return info;
}

struct T_KEY_ {
  bool there;
  time_t sec;
  long nsec;
};

T_KEY_ Ticket_Key(int turns, const char* name) {
  struct stat st;
  if (turns < 0 || fstatat(turns, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {false, 0, 0};
  return {true, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Whether a (with name an) goes before b (with name bn). A user without a
// ticket goes last.
bool Before(const T_KEY_& a, const char* an, const T_KEY_& b, const char* bn, time_t now) {
  if (a.there != b.there) return a.there;
  return Ticket_Before(a.sec, a.nsec, an, b.sec, b.nsec, bn, now);
}

// Makes name in dir a regular file of owner, mode 0644, unless it is one.
// A file of any other kind or owner is replaced: only root writes here.
bool Ensure_Owned_File(int dir, const char* name, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid) {
      // Its owner may have closed it to the others that must read it: a
      // claim nobody else can read counts for nothing, so a file left
      // closed is no ticket or claim made.
      if ((st.st_mode & 07777) == 0644) return true;
      T_FD_ fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      return fd.Ok() && fchmod(fd.Get(), 0644) == 0;
    }
    if (S_ISDIR(st.st_mode) || unlinkat(dir, name, 0) != 0) return false;
  }
  T_FD_ fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Ok()) return errno == EEXIST;
  return fchown(fd.Get(), uid, gid) == 0 && fchmod(fd.Get(), 0644) == 0;
}

}  // namespace

int Format_Claim(const T_CLAIM_LINE_& claim, char (&out)[CLAIM_MAX + 1]) {
  assert(claim.kind == CLAIM_WAIT || claim.kind == CLAIM_RUN);
  return snprintf(out, sizeof out, "%c %d %llu %020llu\n", claim.kind, (int)claim.pid,
                  claim.start, claim.since);
}

bool Parse_Claim(const char* text, T_CLAIM_LINE_* claim) {
  char kind = 0;
  long pid = 0;
  unsigned long long start = 0, since = 0;
  char tail = 0;
  if (sscanf(text, "%c %ld %llu %llu%c", &kind, &pid, &start, &since, &tail) != 5 ||
      tail != '\n' || (kind != CLAIM_WAIT && kind != CLAIM_RUN) || pid <= 0) {
    return false;
  }
  claim->kind = kind;
  claim->pid = (pid_t)pid;
  claim->start = start;
  claim->since = since;
  return true;
}

bool Process_Start(pid_t pid, unsigned long long* start) {
  T_PROC_STAT_ stat;
  if (!Read_Proc_Stat(pid, &stat) || Has_Ended(stat.state)) return false;
  *start = stat.start;
  return true;
}

bool Process_Is(pid_t pid, unsigned long long start, uid_t uid) {
  unsigned long long seen = 0;
  return Process_Start(pid, &seen) && seen == start && Runs_As(pid, uid);
}

int Turn_Limit() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long n = cpus > 0 ? 2 * cpus : 2;
  return (int)App_Number(LIMIT_FILE, 1, 100000, n < 2 ? 2 : n);
}

unsigned long long Longest_Pass_Ticks() {
  long long seconds =
      App_Number(LONGEST_PASS_FILE, 1, 100LL * 365 * 86400, DEFAULT_LONGEST_PASS_SECONDS);
  long hz = sysconf(_SC_CLK_TCK);
  return (unsigned long long)seconds * (unsigned long long)(hz > 0 ? hz : 100);
}

unsigned long long Boot_Ticks() {
  struct timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return (unsigned long long)t.tv_sec * (unsigned long long)hz +
         (unsigned long long)t.tv_nsec / (1000000000ULL / (unsigned long long)hz);
}

bool Ticket_Before(time_t sec, long nsec, const char* name, time_t other_sec, long other_nsec,
                   const char* other, time_t now) {
  if (sec > now) sec = 0, nsec = 0;
  if (other_sec > now) other_sec = 0, other_nsec = 0;
  if (sec != other_sec) return sec < other_sec;
  if (nsec != other_nsec) return nsec < other_nsec;
  return strcmp(name, other) < 0;
}

bool Is_Wrapper_Of(pid_t pid, const char* user) {
  // The shell that runs the script: "sh <bin>/grivewrap.sh <user> ...".
  char args[PATH_BUF_SIZE + 256];
  size_t len = Read_Proc_Args(pid, args, sizeof args);
  const char* end = args + len;
  const char* script = args + strnlen(args, len) + 1;
  if (script >= end) return false;
  const char* name = script + strnlen(script, (size_t)(end - script)) + 1;
  if (name >= end) return false;
  T_LINE_ wrapper;
  wrapper.Add(App_Bin_Dir()).Add(PROG_GRIVEWRAP);
  return wrapper.Ok() && strcmp(script, wrapper.Text()) == 0 && strcmp(name, user) == 0;
}

int Open_Turn_Dir(const char* which) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  T_FD_ app(open(App_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!app.Ok()) return -1;
  T_FD_ queue(openat(app.Get(), QUEUE_DIR, FLAGS));
  if (!queue.Ok() || !Is_Trusted_Dir(queue.Get())) return -1;
  T_FD_ fd(openat(queue.Get(), which, FLAGS));
  return fd.Ok() && Is_Trusted_Dir(fd.Get()) ? fd.Release() : -1;
}

namespace {

// One reading of the queue for one user: each claim named is checked and
// counted into the view.
class T_READING_ {
 public:
  T_READING_(const char* user, T_TURN_VIEW_* view)
      : m_user(user),
        m_view(view),
        m_now(Boot_Ticks()),
        m_longest(Longest_Pass_Ticks()),
        m_wall(time(nullptr)),
        m_claims(Open_Turn_Dir("claims")),
        m_turns(Open_Turn_Dir("turns")),
        m_mine(Ticket_Key(m_turns.Get(), user)) {
    *view = T_TURN_VIEW_();
  }

  int Claims() const { return m_claims.Get(); }

  // True when the claim is the user's own live one, or counts against the
  // user (running, or waiting ahead).
  bool Count(const char* name) {
    T_CLAIM_INFO_ claim = Read_Claim(m_claims.Get(), name, m_now, m_longest);
    if (claim.kind == 0) return false;
    if (strcmp(name, m_user) == 0) {
      m_view->mine = claim.kind;
      return true;
    }
    if (claim.kind == CLAIM_RUN) {
      m_view->running++;
    } else {
      m_view->waiting++;
      if (!Before(Ticket_Key(m_turns.Get(), name), name, m_mine, m_user, m_wall)) return false;
      m_view->ahead++;
    }
    if (m_view->watched < T_TURN_VIEW_::WATCH_MAX) {
      m_view->watch_pid[m_view->watched] = claim.pid;
      m_view->watch_start[m_view->watched] = claim.start;
      m_view->watched++;
    }
    if (m_view->next_lapse == 0 || claim.lapses < m_view->next_lapse) {
      m_view->next_lapse = claim.lapses;
    }
    return true;
  }

 private:
  const char* m_user;
  T_TURN_VIEW_* m_view;
  const unsigned long long m_now, m_longest;
  const time_t m_wall;
  const T_FD_ m_claims, m_turns;
  const T_KEY_ m_mine;
};

}  // namespace

bool Read_Turns(const char* user, T_TURN_VIEW_* view) {
  T_READING_ reading(user, view);
  if (reading.Claims() < 0) return false;
  T_DIR_ENTRIES_ entries(reading.Claims());
  if (!entries.Ok()) return false;
  while (const char* name = entries.Next()) reading.Count(name);
  return true;
}

bool Read_Turns_Of(const char* user, char (*names)[NAME_MAX + 1], int* count,
                   T_TURN_VIEW_* view) {
  assert(*count >= 0);
  T_READING_ reading(user, view);
  if (reading.Claims() < 0) return false;
  int kept = 0;
  for (int i = 0; i < *count; ++i) {
    if (!reading.Count(names[i])) continue;
    if (kept != i) memcpy(names[kept], names[i], sizeof names[i]);
    ++kept;
  }
  *count = kept;
  return true;
}

int List_Claimed(char (*names)[NAME_MAX + 1], int cap) {
  T_FD_ claims(Open_Turn_Dir("claims"));
  if (!claims.Ok()) return -1;
  T_DIR_ENTRIES_ entries(claims.Get());
  if (!entries.Ok()) return -1;
  const unsigned long long now = Boot_Ticks();
  const unsigned long long longest = Longest_Pass_Ticks();
  int count = 0;
  while (const char* name = entries.Next()) {
    if (Read_Claim(claims.Get(), name, now, longest).kind == 0) continue;
    if (count == cap) return -1;
    memcpy(names[count++], name, strlen(name) + 1);
  }
  return count;
}

bool Queue_Full_For(const char* user) {
  T_TURN_VIEW_ view;
  return Is_User_Name_Usable(user) && Read_Turns(user, &view) && Queue_Full(view, Turn_Limit());
}

int Turns_Ahead(const char* user) {
  if (!Is_User_Name_Usable(user)) return -1;
  T_TURN_VIEW_ view;
  if (!Read_Turns(user, &view) || view.mine != CLAIM_WAIT) return -1;
  return view.ahead;
}

void Remove_Turn_Files(const char* user) {
  if (!Is_User_Name_Usable(user)) return;
  static const char* const FOLDERS[] = {"claims", "turns"};
  for (const char* which : FOLDERS) {
    T_FD_ dir(Open_Turn_Dir(which));
    struct stat st;
    if (!dir.Ok() || fstat(dir.Get(), &st) != 0 || st.st_uid != geteuid()) continue;
    // Nobody to answer: a claim left behind lapses with its wrapper all the
    // same, and a ticket only keeps a place.
    if (unlinkat(dir.Get(), user, 0) != 0 && errno != ENOENT) {
      Log_Failure("cannot remove the queue's file of", user);
    }
  }
}

void Hold_Turns(bool held) {
  // Without a queue no pass waits, and there is nothing to hold.
  T_FD_ queue(Open_Turn_Dir("."));
  struct stat st;
  unsigned long long start = 0;
  // Not ours to hold.
  if (!queue.Ok() || fstat(queue.Get(), &st) != 0 || st.st_uid != geteuid()) return;
  if (!held) {
    // A hold left behind lapses with the stop that made it.
    if (unlinkat(queue.Get(), HELD_FILE, 0) != 0 && errno != ENOENT) {
      Log_Failure("cannot end the queue's hold", nullptr);
    }
    return;
  }
  if (!Process_Start(getpid(), &start)) return;
  // The holder is named in the file itself, written whole before it is
  // given the name: a reader sees no hold or the whole one. Not synced: a
  // hold is of a living process, and none outlives a power cut.
  char tmp[32];
  snprintf(tmp, sizeof tmp, "%s.%d", HELD_FILE, (int)getpid());
  T_FD_ fd(openat(queue.Get(), tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.Ok()) return;
  char line[64];
  int len = snprintf(line, sizeof line, "%d %llu\n", (int)getpid(), start);
  bool ok = Write_All(fd.Get(), line, (size_t)len);
  fd.Reset();
  if (ok && renameat(queue.Get(), tmp, queue.Get(), HELD_FILE) == 0) return;
  // The stop goes on without the hold: a waiting pass may take a turn a
  // stopped one leaves, as if no stop were under way.
  Log_Failure("cannot hold the queue", nullptr);
  unlinkat(queue.Get(), tmp, 0);
}

bool Turns_Held() {
  T_FD_ queue(Open_Turn_Dir("."));
  if (!queue.Ok()) return false;
  T_FD_ fd(openat(queue.Get(), HELD_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.Ok() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    return false;
  }
  char buf[64];
  long pid = 0;
  unsigned long long start = 0;
  return Read_Small(fd.Get(), buf, sizeof buf) && sscanf(buf, "%ld %llu", &pid, &start) == 2 &&
         pid > 0 && Process_Is((pid_t)pid, start, 0);
}

bool Prepare_Turn_Ticket(const char* user) {
  if (!Is_User_Name_Usable(user)) return false;
  T_ACCOUNT_ account;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (Find_Account(user, &account)) {
    uid = account.uid;
    gid = account.gid;
  }
  if (!T_FD_(Open_App_Own_Dir(QUEUE_DIR, 0755)).Ok()) return false;
  bool ok = true;
  static const char* const FOLDERS[] = {"queue/turns", "queue/claims"};
  for (const char* which : FOLDERS) {
    T_FD_ dir(Open_App_Own_Dir(which, 0755));
    ok = dir.Ok() && Ensure_Owned_File(dir.Get(), user, uid, gid) && ok;
  }
  return ok;
}
