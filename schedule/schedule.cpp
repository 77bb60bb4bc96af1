// vellora-schedule: the one writer of the schedule file, called by addcron.sh
// and delcron.sh once they have checked their arguments.
//
//   vellora-schedule add ENTRY        appends the line ENTRY unless the
//                                     schedule holds it already
//   vellora-schedule remove USER TAG  removes every line whose sixth field
//                                     is USER and that ends with " # TAG"
//
// The schedule is <root>/etc/crontab. It is replaced whole: a copy
// .crontab.<pid> in its folder, with the old file's owner and mode (0644 for
// a new one), renamed over it, so readers and other writers never see half
// a change. All of it happens under the schedule lock, .vellora-crontab.lock
// in the same folder: a file of this account, 0600, never opened through a
// link, so that no other account can hold off every change; it is waited
// for five seconds at most. A copy that an earlier writer left behind is
// removed by the next holder of the lock.
//
// Exit status 0 when the schedule holds what was asked (also when nothing
// had to change), 1 when anything failed: then the schedule is as it was.
// One program instead of a pipeline of tools: a service start or stop calls
// the scripts once for every user, and each tool started costs more than
// all the work here.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "durable.h"
#include "paths.h"

namespace {

constexpr char LOCK_NAME[] = ".vellora-crontab.lock";
constexpr char COPY_PREFIX[] = ".crontab.";
constexpr int LOCK_TRIES = 50;       // of 100 ms each
constexpr off_t MAX_SCHEDULE = 64 << 20;

int Fail(const char* what) {
  fprintf(stderr, "vellora-schedule: %s\n", what);
  return 1;
}

// The schedule lock, held until the program ends. -1 when it is no file of
// this account or stays held.
int Take_Lock(int dir) {
  int fd = openat(dir, LOCK_NAME, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
    if (fd >= 0) close(fd);
    Fail("the schedule lock is no file of this account");
    return -1;
  }
  for (int tried = 0;; ++tried) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (tried >= LOCK_TRIES) {
      Fail("the schedule is locked");
      break;
    }
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
  close(fd);
  return -1;
}

// Copies an earlier writer left: only a lock holder makes one, so none of
// them is in use now.
void Remove_Left_Copies(int dir) {
  int listed = dup(dir);
  DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (d == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  const size_t prefix = sizeof COPY_PREFIX - 1;
  while (dirent* e = readdir(d)) {
    const char* digits = e->d_name + prefix;
    if (strncmp(e->d_name, COPY_PREFIX, prefix) != 0 || *digits == '\0' ||
        strspn(digits, "0123456789") != strlen(digits)) {
      continue;
    }
    unlinkat(dir, e->d_name, 0);
  }
  closedir(d);
}

// The schedule's bytes and the stat of the file read; there = false when it
// does not exist. False when it exists and cannot be read whole, or is no
// regular file.
bool Read_Schedule(int dir, const char* name, std::string* text, struct stat* st, bool* there) {
  *there = false;
  text->clear();
  int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size <= MAX_SCHEDULE;
  char buf[65536];
  while (ok) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || (off_t)(text->size() + (size_t)got) > MAX_SCHEDULE) ok = false;
    if (got <= 0) break;
    text->append(buf, (size_t)got);
  }
  close(fd);
  *there = ok;
  return ok;
}

// Replaces the schedule with text: the copy gets the old file's owner and
// mode (or root's 0644 for a first schedule), is written whole, synced and
// renamed over the old one, and the folder synced: a power cut right after
// leaves the old schedule or the new one, never an empty file. On any
// failure the copy goes and the schedule stays.
bool Replace_Schedule(int dir, const char* name, const std::string& text, const struct stat* old) {
  char copy[64];
  snprintf(copy, sizeof copy, "%s%ld", COPY_PREFIX, (long)getpid());
  int fd = openat(dir, copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = Write_All(fd, text.data(), text.size());
  if (old != nullptr) {
    ok = ok && fchown(fd, old->st_uid, old->st_gid) == 0 && fchmod(fd, old->st_mode & 07777) == 0;
  } else {
    ok = ok && fchmod(fd, 0644) == 0;
  }
  if (!ok) {
    close(fd);
    unlinkat(dir, copy, 0);
    return false;
  }
  return Commit_Copy(dir, fd, copy, name);
}

bool Has_Line(const std::string& text, const std::string& line) {
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, line) == 0 && end - at == line.size()) return true;
    at = end + 1;
  }
  return false;
}

// The sixth field of a line, fields parted by blanks and tabs as awk parts
// them; "" when there are fewer.
std::string Sixth_Field(const char* p, const char* end) {
  for (int field = 1;; ++field) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) return "";
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    if (field == 6) return std::string(start, p);
  }
}

int Add(int dir, const char* name, const char* entry) {
  std::string text;
  struct stat st;
  bool there = false;
  if (!Read_Schedule(dir, name, &text, &st, &there)) return Fail("the schedule cannot be read");
  if (Has_Line(text, entry)) return 0;
  // A last line without its line feed must not run into the new entry.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(entry).append("\n");
  return Replace_Schedule(dir, name, text, there ? &st : nullptr)
             ? 0
             : Fail("the schedule could not be replaced");
}

int Remove(int dir, const char* name, const char* user, const char* tag) {
  std::string text;
  struct stat st;
  bool there = false;
  if (!Read_Schedule(dir, name, &text, &st, &there)) return Fail("the schedule cannot be read");
  if (!there) return 0;
  const std::string mark = std::string(" # ") + tag;
  std::string kept;
  kept.reserve(text.size());
  bool removed = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    const char* line = text.data() + at;
    size_t len = end - at;
    bool ours = len >= mark.size() && memcmp(line + len - mark.size(), mark.data(), mark.size()) == 0 &&
                Sixth_Field(line, line + len) == user;
    if (ours) {
      removed = true;
    } else {
      // Every line kept ends with its line feed, as awk writes it.
      kept.append(line, len).append("\n");
    }
    at = next;
  }
  if (!removed) return 0;
  return Replace_Schedule(dir, name, kept, &st) ? 0 : Fail("the schedule could not be replaced");
}

}  // namespace

int main(int argc, char** argv) {
  // An entry is one line: a line break in it would make another.
  const bool add = argc == 3 && strcmp(argv[1], "add") == 0 && argv[2][0] != '\0' &&
                   strpbrk(argv[2], "\n\r") == nullptr;
  const bool remove = argc == 4 && strcmp(argv[1], "remove") == 0;
  if (!add && !remove) {
    fputs("usage: vellora-schedule add ENTRY | remove USER TAG\n", stderr);
    return 2;
  }
  std::string folder = std::string(Vellora_Root()) + "/etc";
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("the schedule's folder cannot be opened");
  // The lock is taken only where there is something to change: removing
  // from no schedule at all is done at once.
  struct stat st;
  if (remove && (fstatat(dir, "crontab", &st, 0) != 0 || !S_ISREG(st.st_mode))) return 0;
  if (Take_Lock(dir) < 0) return 1;
  Remove_Left_Copies(dir);
  return add ? Add(dir, "crontab", argv[2]) : Remove(dir, "crontab", argv[2], argv[3]);
}
