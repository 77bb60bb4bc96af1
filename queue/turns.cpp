#include "turns.h"

#include <dirent.h>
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
#include "durable.h"
#include "line.h"
#include "paths.h"
#include "proc_stat.h"
#include "user_name.h"

namespace {

constexpr char QUEUE_DIR[] = "queue";
constexpr char LIMIT_FILE[] = "max_passes";
constexpr char LONGEST_PASS_FILE[] = "longest_pass";
constexpr char HELD_FILE[] = "held";
constexpr char WRAPPER[] = "grivewrap.sh";
constexpr long long DEFAULT_LONGEST_PASS_SECONDS = 3600;
// "R <pid> <start> <since>\n" with room to spare; anything longer is no claim.
constexpr size_t CLAIM_MAX = 96;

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
  int fd = open(path.Text(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fallback;
  char buf[32];
  bool got = Read_Small(fd, buf, sizeof buf);
  close(fd);
  char* end = nullptr;
  long long n = got ? strtoll(buf, &end, 10) : 0;
  if (got && end != buf && (*end == '\n' || *end == '\0') && n >= low && n <= high) return n;
  return fallback;
}

enum T_CLAIM_ : char { CLAIM_NONE = 0, CLAIM_WAIT = 'W', CLAIM_RUN = 'R' };

struct T_CLAIM_INFO_ {
  T_CLAIM_ kind = CLAIM_NONE;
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
  int fd = openat(claims, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return info;
  char buf[CLAIM_MAX + 1];
  bool read_ok = Read_Small(fd, buf, sizeof buf);
  bool same = fstat(fd, &st) == 0;
  close(fd);
  if (!same || !read_ok) return info;
  char kind = 0;
  long pid = 0;
  unsigned long long start = 0, since = 0;
  char tail = 0;
  if (sscanf(buf, "%c %ld %llu %llu%c", &kind, &pid, &start, &since, &tail) != 5 ||
      tail != '\n' || (kind != CLAIM_WAIT && kind != CLAIM_RUN) || pid <= 0) {
    return info;
  }
  // A claim says when it began, but no earlier than its wrapper started
  // and no later than now.
  if (since < start) since = start;
  if (since > now) since = now;
  if (now - since >= longest) return info;
  if (!Process_Is((pid_t)pid, start, st.st_uid) || !Is_Wrapper_Of((pid_t)pid, name)) return info;
  info.kind = (T_CLAIM_)kind;
  info.pid = (pid_t)pid;
  info.start = start;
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
      // Its owner may have closed it to the others that must read it.
      if ((st.st_mode & 07777) != 0644) {
        int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          fchmod(fd, 0644);
          close(fd);
        }
      }
      return true;
    }
    if (S_ISDIR(st.st_mode) || unlinkat(dir, name, 0) != 0) return false;
  }
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  bool ok = fchown(fd, uid, gid) == 0 && fchmod(fd, 0644) == 0;
  close(fd);
  return ok;
}

}  // namespace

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
  wrapper.Add(App_Bin_Dir()).Add(WRAPPER);
  return wrapper.Ok() && strcmp(script, wrapper.Text()) == 0 && strcmp(name, user) == 0;
}

int Open_Turn_Dir(const char* which) {
  int app = open(App_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (app < 0) return -1;
  int queue = openat(app, QUEUE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(app);
  if (queue < 0) return -1;
  int fd = Is_Trusted_Dir(queue)
               ? openat(queue, which, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
               : -1;
  close(queue);
  if (fd >= 0 && !Is_Trusted_Dir(fd)) {
    close(fd);
    return -1;
  }
  return fd;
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
        m_mine(Ticket_Key(m_turns, user)) {
    *view = T_TURN_VIEW_();
  }
  ~T_READING_() {
    if (m_turns >= 0) close(m_turns);
    if (m_claims >= 0) close(m_claims);
  }
  T_READING_(const T_READING_&) = delete;
  T_READING_& operator=(const T_READING_&) = delete;

  int Claims() const { return m_claims; }

  // True when the claim is the user's own live one, or counts against the
  // user (running, or waiting ahead).
  bool Count(const char* name) {
    T_CLAIM_INFO_ claim = Read_Claim(m_claims, name, m_now, m_longest);
    if (claim.kind == CLAIM_NONE) return false;
    if (strcmp(name, m_user) == 0) {
      m_view->mine = claim.kind;
      return true;
    }
    if (claim.kind == CLAIM_RUN) {
      m_view->running++;
    } else {
      m_view->waiting++;
      if (!Before(Ticket_Key(m_turns, name), name, m_mine, m_user, m_wall)) return false;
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
  const int m_claims, m_turns;
  const T_KEY_ m_mine;
};

bool Is_Dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool Read_Turns(const char* user, T_TURN_VIEW_* view) {
  T_READING_ reading(user, view);
  if (reading.Claims() < 0) return false;
  int listed = dup(reading.Claims());
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return false;
  }
  while (dirent* e = readdir(dir)) {
    if (!Is_Dot(e->d_name)) reading.Count(e->d_name);
  }
  closedir(dir);
  return true;
}

bool Read_Turns_Of(const char* user, char (*names)[NAME_MAX + 1], int* count,
                   T_TURN_VIEW_* view) {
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
  int claims = Open_Turn_Dir("claims");
  if (claims < 0) return -1;
  int listed = dup(claims);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    close(claims);
    return -1;
  }
  const unsigned long long now = Boot_Ticks();
  const unsigned long long longest = Longest_Pass_Ticks();
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (Is_Dot(e->d_name) || Read_Claim(claims, e->d_name, now, longest).kind == CLAIM_NONE) {
      continue;
    }
    if (count == cap) {
      count = -1;
      break;
    }
    memcpy(names[count++], e->d_name, strlen(e->d_name) + 1);
  }
  closedir(dir);
  close(claims);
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
    int dir = Open_Turn_Dir(which);
    if (dir < 0) continue;
    struct stat st;
    if (fstat(dir, &st) == 0 && st.st_uid == geteuid()) unlinkat(dir, user, 0);
    close(dir);
  }
}

void Hold_Turns(bool held) {
  // Without a queue no pass waits, and there is nothing to hold.
  int queue = Open_Turn_Dir(".");
  if (queue < 0) return;
  struct stat st;
  unsigned long long start = 0;
  if (fstat(queue, &st) != 0 || st.st_uid != geteuid()) {
    // Not ours to hold.
  } else if (!held) {
    unlinkat(queue, HELD_FILE, 0);
  } else if (Process_Start(getpid(), &start)) {
    // The holder is named in the file itself, written whole before it is
    // given the name: a reader sees no hold or the whole one.
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%s.%d", HELD_FILE, (int)getpid());
    int fd = openat(queue, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[64];
      int len = snprintf(line, sizeof line, "%d %llu\n", (int)getpid(), start);
      bool ok = Write_All(fd, line, (size_t)len);
      close(fd);
      if (!ok || renameat(queue, tmp, queue, HELD_FILE) != 0) unlinkat(queue, tmp, 0);
    }
  }
  close(queue);
}

bool Turns_Held() {
  int queue = Open_Turn_Dir(".");
  if (queue < 0) return false;
  bool held = false;
  int fd = openat(queue, HELD_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(queue);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
    char buf[64];
    long pid = 0;
    unsigned long long start = 0;
    held = Read_Small(fd, buf, sizeof buf) && sscanf(buf, "%ld %llu", &pid, &start) == 2 &&
           pid > 0 && Process_Is((pid_t)pid, start, 0);
  }
  if (fd >= 0) close(fd);
  return held;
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
  int queue = Open_App_Own_Dir(QUEUE_DIR, 0755);
  if (queue < 0) return false;
  close(queue);
  bool ok = true;
  static const char* const FOLDERS[] = {"queue/turns", "queue/claims"};
  for (const char* which : FOLDERS) {
    int dir = Open_App_Own_Dir(which, 0755);
    ok = dir >= 0 && Ensure_Owned_File(dir, user, uid, gid) && ok;
    if (dir >= 0) close(dir);
  }
  return ok;
}
