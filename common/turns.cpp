/*
 * Tells how many passes run or wait and who goes first, from two folders inside the queue folder.
 * A user's file in claims names a process and whether it waits or runs; the change time of the
 * user's file in turns sets the place in line. Read_Turns drops claims whose process is gone and
 * counts the others into a view, from which Queue_Full_For and Turns_Ahead answer.
 * Prepare_Turn_Ticket makes both files for a user, and the held file works as a flag by merely
 * being there.
 */
#include "turns.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "app_dir.h"
#include "line.h"
#include "paths.h"
#include "proc_stat.h"
#include "user_name.h"

namespace {

constexpr char QUEUE_DIR[] = "queue";
constexpr char LIMIT_FILE[] = "max_passes";
constexpr char HELD_FILE[] = "held";
// "R <pid> <start>\n" with room to spare; anything longer is no claim.
constexpr size_t CLAIM_MAX = 64;

// Both ids must match, so a set-user-id program started by the user does not pass for the user's
// own process.
bool Runs_As(pid_t pid, uid_t uid) {
  uid_t real = 0, effective = 0;
  return Read_Proc_Uids(pid, &real, &effective) && real == uid && effective == uid;
}

// 022 stands for the write bits of group and others: a folder of mode 0755 passes, one of 0775
// does not, since others could swap its entries.
bool Is_Trusted_Dir(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & 022) == 0;
}

enum T_CLAIM_ : char { CLAIM_NONE = 0, CLAIM_WAIT = 'W', CLAIM_RUN = 'R' };

// The claim of one entry, checked against its process. A claim that cannot
// be read or understood is taken for a running pass.
T_CLAIM_ Read_Claim(int claims, const char* name) {
  struct stat st;
  if (fstatat(claims, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return CLAIM_NONE;
  }
  // An empty file is a claim at rest, as Prepare_Turn_Ticket leaves a new one.
  if (st.st_size == 0) return CLAIM_NONE;
  if (st.st_size > (off_t)CLAIM_MAX) return CLAIM_RUN;
  // The entry may have changed since the look by name: a link is not followed, and a FIFO does not
  // block the open.
  int fd = openat(claims, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CLAIM_RUN;
  char buf[CLAIM_MAX + 1];
  bool read_ok = Read_Small(fd, buf, sizeof buf);
  // This refills st from the opened file, so the owner compared at the end belongs to the file
  // that was read.
  bool same = fstat(fd, &st) == 0;
  close(fd);
  if (!same) return CLAIM_RUN;
  if (!read_ok) return CLAIM_NONE;  // emptied in between
  char kind = 0;
  long pid = 0;
  unsigned long long start = 0;
  char tail = 0;
  // The fourth item must be the line feed. A claim cut short, such as "R 4321 98", yields three
  // items and so counts as running.
  if (sscanf(buf, "%c %ld %llu%c", &kind, &pid, &start, &tail) != 4 || tail != '\n' ||
      (kind != CLAIM_WAIT && kind != CLAIM_RUN) || pid <= 0) {
    return CLAIM_RUN;
  }
  // A pid can be given out again after its process ends, so the start time must match too, and the
  // process must run as the file's owner.
  return Process_Is((pid_t)pid, start, st.st_uid) ? (T_CLAIM_)kind : CLAIM_NONE;
}

struct T_KEY_ {
  bool there;
  time_t sec;
  long nsec;
};

// An owner can set a file's modification time at will but not its change time, so a ticket cannot
// be dated back. A write or chmod renews it and moves the user back in line.
T_KEY_ Ticket_Key(int turns, const char* name) {
  struct stat st;
  if (turns < 0 || fstatat(turns, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {false, 0, 0};
  return {true, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Whether a (with name an) goes before b (with name bn). A user without a
// ticket goes last.
bool Before(const T_KEY_& a, const char* an, const T_KEY_& b, const char* bn) {
  if (a.there != b.there) return a.there;
  if (a.sec != b.sec) return a.sec < b.sec;
  if (a.nsec != b.nsec) return a.nsec < b.nsec;
  return strcmp(an, bn) < 0;
}

// Makes name in dir a regular file of owner, mode 0644, unless it is one.
// A file of any other kind or owner is replaced: only root writes here.
bool Ensure_Owned_File(int dir, const char* name, uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A second link means that the same file has a name elsewhere, so such an entry is replaced
    // and not chmodded.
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
  // O_EXCL ensures that the file handed over is a new one, not something put there since the
  // unlink.
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // EEXIST means that another process made the entry first, which is taken as done.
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

// A number from 1 to 100000 in the limit file decides: "8\n" gives 8, while "8 x" is ignored.
// Otherwise it is two passes for each online processor, so 8 with four of them, and 2 when their
// count is unknown.
int Turn_Limit() {
  T_LINE_ path;
  path.Add(App_Dir()).Add(LIMIT_FILE);
  if (path.Ok()) {
    int fd = open(path.Text(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char buf[32];
      bool got = Read_Small(fd, buf, sizeof buf);
      close(fd);
      char* end = nullptr;
      long n = got ? strtol(buf, &end, 10) : 0;
      if (got && end != buf && (*end == '\n' || *end == '\0') && n >= 1 && n <= 100000) {
        return (int)n;
      }
    }
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long n = cpus > 0 ? 2 * cpus : 2;
  return n < 2 ? 2 : (int)n;
}

// Each level below the app directory is opened from its parent without following a link, and
// checked before use. With "." the result is the queue folder itself.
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

bool Read_Turns(const char* user, T_TURN_VIEW_* view) {
  *view = T_TURN_VIEW_();
  int claims = Open_Turn_Dir("claims");
  if (claims < 0) return false;
  int turns = Open_Turn_Dir("turns");
  // closedir closes the descriptor it was given, so the listing gets a duplicate and claims stays
  // open for reading the entries.
  int listed = dup(claims);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    if (turns >= 0) close(turns);
    close(claims);
    return false;
  }
  // Without a turns folder no user has a ticket, and Before falls back to comparing names.
  const T_KEY_ mine = Ticket_Key(turns, user);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0)) continue;
    T_CLAIM_ claim = Read_Claim(claims, e->d_name);
    if (claim == CLAIM_NONE) continue;
    // The user's own claim is left out of the running and waiting counts.
    if (strcmp(e->d_name, user) == 0) {
      view->mine = claim;
    } else if (claim == CLAIM_RUN) {
      view->running++;
    } else {
      view->waiting++;
      if (Before(Ticket_Key(turns, e->d_name), e->d_name, mine, user)) view->ahead++;
    }
  }
  closedir(dir);
  if (turns >= 0) close(turns);
  close(claims);
  return true;
}

// An unusable name or an unreadable queue counts as not full.
bool Queue_Full_For(const char* user) {
  T_TURN_VIEW_ view;
  return Is_User_Name_Usable(user) && Read_Turns(user, &view) && Queue_Full(view, Turn_Limit());
}

// 0 means that no waiting user goes before this one; -1 means that the user is not known to be
// waiting.
int Turns_Ahead(const char* user) {
  if (!Is_User_Name_Usable(user)) return -1;
  T_TURN_VIEW_ view;
  if (!Read_Turns(user, &view) || view.mine != CLAIM_WAIT) return -1;
  return view.ahead;
}

void Hold_Turns(bool held) {
  // Without a queue no pass waits, and there is nothing to hold.
  int queue = Open_Turn_Dir(".");
  if (queue < 0) return;
  struct stat st;
  // Root may own the queue while this program runs as another account; the flag is then left
  // alone.
  if (fstat(queue, &st) == 0 && st.st_uid == geteuid()) {
    if (held) {
      int fd = openat(queue, HELD_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    } else {
      unlinkat(queue, HELD_FILE, 0);
    }
  }
  close(queue);
}

bool Turns_Held() {
  int app = open(App_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (app < 0) return false;
  int queue = openat(app, QUEUE_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(app);
  if (queue < 0) return false;
  struct stat st;
  bool held = Is_Trusted_Dir(queue) && fstatat(queue, HELD_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(queue);
  return held;
}

bool Prepare_Turn_Ticket(const char* user) {
  if (!Is_User_Name_Usable(user)) return false;
  T_ACCOUNT_ account;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // For a user without a system account the files stay with this program's own ids.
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
    // ok stands last, so a failure in turns does not keep the file in claims from being made.
    ok = dir >= 0 && Ensure_Owned_File(dir, user, uid, gid) && ok;
    if (dir >= 0) close(dir);
  }
  return ok;
}
