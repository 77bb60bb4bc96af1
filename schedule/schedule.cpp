// vellora-schedule: the one writer of the schedule file, called by addcron.sh
// and delcron.sh once they have checked their arguments, and by the service
// for all its users at once.
//
//   vellora-schedule add ENTRY        appends the line ENTRY unless the
//                                     schedule holds it already
//   vellora-schedule remove USER TAG  removes every line whose sixth field
//                                     is USER and that ends with " # TAG"
//   vellora-schedule batch            reads requests from standard input,
//                                     one a line: "add ENTRY", "remove USER
//                                     TAG" or "drop ENTRY" (removes the line
//                                     that is exactly ENTRY), and makes them
//                                     all in one replacement: the removals
//                                     first, then the additions in order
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
// One program instead of a pipeline of tools: a single user's change calls
// it once, and each tool started costs more than all the work here. It needs
// the C library alone: it is started once for every user's change, and
// loading a C++ runtime cost more than its work.
//
// Lines are compared through sorted tables of their spans in the text, so
// a batch over thousands of users costs n log n, not n times the schedule.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dir_entries.h"
#include "durable.h"
#include "flock_wait.h"
#include "read_all.h"
#include "grow.h"
#include "paths.h"

namespace {

constexpr char SCHEDULE_NAME[] = "crontab";
constexpr char LOCK_NAME[] = ".vellora-crontab.lock";
constexpr char COPY_PREFIX[] = ".crontab.";
constexpr int LOCK_WAIT_MS = 5000;
constexpr off_t MAX_SCHEDULE = 64 << 20;
constexpr size_t MAX_REQUESTS = 64 << 20;

int Fail(const char* what) {
  fprintf(stderr, "vellora-schedule: %s\n", what);
  return 1;
}

// ---- Text --------------------------------------------------------------------

// Bytes of a text; no terminating NUL, every reader goes by its length.
using T_TEXT_ = T_GROW_<char>;
constexpr size_t TEXT_FIRST_ROOM = 4096;

// A line of a text, without its line feed.
struct T_SPAN_ {
  const char* p;
  size_t len;
};

using T_SPANS_ = T_GROW_<T_SPAN_>;
constexpr size_t SPANS_FIRST_ROOM = 64;

// Every line of the text; a last line without its line feed counts too.
bool Split_Lines(const T_TEXT_& text, T_SPANS_* lines) {
  const char* data = text.Items();
  for (size_t at = 0; at < text.Size();) {
    const char* end = (const char*)memchr(data + at, '\n', text.Size() - at);
    size_t len = end == nullptr ? text.Size() - at : (size_t)(end - (data + at));
    if (!lines->Push({data + at, len})) return false;
    at += len + 1;
  }
  return true;
}

// The line and its line feed, as awk writes every line.
bool Append_Line(T_TEXT_* text, T_SPAN_ line) {
  return text->Reserve(line.len + 1) && text->Append(line.p, line.len) && text->Append("\n", 1);
}

int Compare_Spans(const void* x, const void* y) {
  const T_SPAN_* a = (const T_SPAN_*)x;
  const T_SPAN_* b = (const T_SPAN_*)y;
  int c = memcmp(a->p, b->p, a->len < b->len ? a->len : b->len);
  return c != 0 ? c : (a->len > b->len) - (a->len < b->len);
}

struct T_ORDERED_ {
  T_SPAN_ span;
  size_t index;
};

int Compare_Ordered(const void* x, const void* y) {
  const T_ORDERED_* a = (const T_ORDERED_*)x;
  const T_ORDERED_* b = (const T_ORDERED_*)y;
  int c = Compare_Spans(&a->span, &b->span);
  return c != 0 ? c : (a->index > b->index) - (a->index < b->index);
}

// An empty list may have no items at all, which qsort and bsearch must not
// be handed.
void Sort(T_SPANS_* spans) {
  if (spans->Size() > 0) qsort(spans->Items(), spans->Size(), sizeof(T_SPAN_), Compare_Spans);
}

bool Contains(const T_SPANS_& sorted, T_SPAN_ key) {
  return sorted.Size() > 0 &&
         bsearch(&key, sorted.Items(), sorted.Size(), sizeof(T_SPAN_), Compare_Spans) != nullptr;
}

// The next field of a line, fields parted by blanks and tabs as awk parts
// them; an empty span at the end.
T_SPAN_ Next_Field(const char** p, const char* end) {
  while (*p < end && (**p == ' ' || **p == '\t')) ++*p;
  const char* start = *p;
  while (*p < end && **p != ' ' && **p != '\t') ++*p;
  return {start, (size_t)(*p - start)};
}

T_SPAN_ Sixth_Field(T_SPAN_ line) {
  const char* p = line.p;
  const char* end = line.p + line.len;
  T_SPAN_ field = {p, 0};
  for (int i = 0; i < 6; ++i) field = Next_Field(&p, end);
  return field;
}

// ---- The requests ------------------------------------------------------------

// What one replacement does: lines whose user is one of remove_users and
// whose tag is one of the tags go, lines that are exactly one of drops go,
// then every one of adds that the schedule does not hold is appended.
struct T_REQUESTS_ {
  T_SPANS_ remove_users;  // sorted
  T_SPANS_ remove_tags;   // the TAG of each " # TAG"
  T_SPANS_ drops;         // sorted
  T_SPANS_ adds;          // in order
};

// An entry is one line: a line break in it would make another.
bool Is_Entry(const char* p, size_t len) {
  return len > 0 && memchr(p, '\n', len) == nullptr && memchr(p, '\r', len) == nullptr;
}

// "add ENTRY", "remove USER TAG" or "drop ENTRY", one a line.
bool Parse_Batch(const T_TEXT_& input, T_SPANS_* lines, T_REQUESTS_* r) {
  if (!Split_Lines(input, lines)) return false;
  for (size_t i = 0; i < lines->Size(); ++i) {
    T_SPAN_ l = (*lines)[i];
    if (l.len == 0) continue;
    if (l.len > 4 && memcmp(l.p, "add ", 4) == 0 && Is_Entry(l.p + 4, l.len - 4)) {
      if (!r->adds.Push({l.p + 4, l.len - 4})) return false;
    } else if (l.len > 5 && memcmp(l.p, "drop ", 5) == 0 && Is_Entry(l.p + 5, l.len - 5)) {
      if (!r->drops.Push({l.p + 5, l.len - 5})) return false;
    } else if (l.len > 7 && memcmp(l.p, "remove ", 7) == 0) {
      const char* p = l.p + 7;
      const char* end = l.p + l.len;
      T_SPAN_ user = Next_Field(&p, end);
      T_SPAN_ tag = Next_Field(&p, end);
      if (user.len == 0 || tag.len == 0 || Next_Field(&p, end).len != 0) return false;
      if (!r->remove_users.Push(user) || !r->remove_tags.Push(tag)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Whether the line ends with " # TAG" for one of the tags. Tags are few
// (one in practice): each is tried.
bool Ends_With_A_Tag(T_SPAN_ line, const T_SPANS_& tags) {
  for (size_t i = 0; i < tags.Size(); ++i) {
    T_SPAN_ t = tags[i];
    if (line.len >= t.len + 3 && memcmp(line.p + line.len - t.len - 3, " # ", 3) == 0 &&
        memcmp(line.p + line.len - t.len, t.p, t.len) == 0) {
      return true;
    }
  }
  return false;
}

// ---- The file ----------------------------------------------------------------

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
  if (Flock_Within(fd, LOCK_WAIT_MS)) return fd;
  if (errno == EWOULDBLOCK) Fail("the schedule is locked");
  close(fd);
  return -1;
}

// Copies an earlier writer left: only a lock holder makes one, so none of
// them is in use now.
void Remove_Left_Copies(int dir) {
  T_DIR_ENTRIES_ entries(dir);
  const size_t prefix = sizeof COPY_PREFIX - 1;
  while (const char* name = entries.Next()) {
    const char* digits = name + prefix;
    if (strncmp(name, COPY_PREFIX, prefix) != 0 || *digits == '\0' ||
        strspn(digits, "0123456789") != strlen(digits)) {
      continue;
    }
    // A copy that stays is only a file no reader looks at; the next writer
    // tries again.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
      Fail("a copy an earlier writer left could not be removed");
    }
  }
}

// The schedule's bytes and the stat of the file read; there = false when it
// does not exist. False when it exists and cannot be read whole, or is no
// regular file.
bool Read_Schedule(int dir, T_TEXT_* text, struct stat* st, bool* there) {
  *there = false;
  int fd = openat(dir, SCHEDULE_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size <= MAX_SCHEDULE &&
            Read_To_End(fd, text, (size_t)MAX_SCHEDULE);
  close(fd);
  *there = ok;
  return ok;
}

// Replaces the schedule with text: the copy gets the old file's owner and
// mode (or root's 0644 for a first schedule), is written whole, synced and
// renamed over the old one, and the folder synced: a power cut right after
// leaves the old schedule or the new one, never an empty file. On any
// failure the copy goes and the schedule stays.
bool Replace_Schedule(int dir, const T_TEXT_& text, const struct stat* old) {
  char copy[64];
  snprintf(copy, sizeof copy, "%s%ld", COPY_PREFIX, (long)getpid());
  int fd = openat(dir, copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = Write_All(fd, text.Items(), text.Size());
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
  // A folder sync that fails after the rename still counts as the change
  // made (every reader and cron see it); Commit_Copy says so on stderr.
  return Commit_Copy(dir, fd, copy, SCHEDULE_NAME);
}

// Makes the requests in one replacement, or none when nothing changes.
// Every line kept ends with its line feed, as awk writes it.
int Apply(int dir, T_REQUESTS_* r) {
  T_TEXT_ old(TEXT_FIRST_ROOM);
  struct stat st;
  bool there = false;
  if (!Read_Schedule(dir, &old, &st, &there)) return Fail("the schedule cannot be read");
  T_SPANS_ lines(SPANS_FIRST_ROOM);
  if (!Split_Lines(old, &lines)) return Fail("out of memory");
  Sort(&r->remove_users);
  Sort(&r->drops);

  T_TEXT_ text(TEXT_FIRST_ROOM);
  T_SPANS_ kept(SPANS_FIRST_ROOM);  // sorted later, to find the additions already there
  bool changed = false;
  for (size_t i = 0; i < lines.Size(); ++i) {
    T_SPAN_ line = lines[i];
    bool goes = Contains(r->drops, line) ||
                (r->remove_users.Size() > 0 && Ends_With_A_Tag(line, r->remove_tags) &&
                 Contains(r->remove_users, Sixth_Field(line)));
    if (goes) {
      changed = true;
      continue;
    }
    if (!Append_Line(&text, line)) return Fail("out of memory");
    if (!kept.Push(line)) return Fail("out of memory");
  }
  Sort(&kept);
  // An entry asked for twice is added once: the later copies are found as
  // equal neighbours in the additions sorted by text, then by order.
  const size_t adds = r->adds.Size();
  bool* again = (bool*)calloc(adds + 1, sizeof(bool));
  T_ORDERED_* order = (T_ORDERED_*)malloc((adds + 1) * sizeof(T_ORDERED_));
  if (again == nullptr || order == nullptr) {
    free(again);
    free(order);
    return Fail("out of memory");
  }
  for (size_t i = 0; i < adds; ++i) order[i] = {r->adds[i], i};
  qsort(order, adds, sizeof(T_ORDERED_), Compare_Ordered);
  for (size_t i = 1; i < adds; ++i) {
    again[order[i].index] = Compare_Spans(&order[i - 1].span, &order[i].span) == 0;
  }
  free(order);
  bool fits = true;
  for (size_t i = 0; i < adds && fits; ++i) {
    T_SPAN_ entry = r->adds[i];
    if (again[i] || Contains(kept, entry)) continue;
    fits = Append_Line(&text, entry);
    changed = true;
  }
  free(again);
  if (!fits) return Fail("out of memory");
  if (!changed) return 0;
  return Replace_Schedule(dir, text, there ? &st : nullptr)
             ? 0
             : Fail("the schedule could not be replaced");
}

}  // namespace

int main(int argc, char** argv) {
  T_REQUESTS_ requests;
  T_TEXT_ input(TEXT_FIRST_ROOM);
  T_SPANS_ input_lines(SPANS_FIRST_ROOM);
  bool usable = false;
  if (argc == 3 && strcmp(argv[1], "add") == 0) {
    usable = Is_Entry(argv[2], strlen(argv[2])) && requests.adds.Push({argv[2], strlen(argv[2])});
  } else if (argc == 4 && strcmp(argv[1], "remove") == 0) {
    usable = requests.remove_users.Push({argv[2], strlen(argv[2])}) &&
             requests.remove_tags.Push({argv[3], strlen(argv[3])});
  } else if (argc == 2 && strcmp(argv[1], "batch") == 0) {
    if (!Read_To_End(0, &input, MAX_REQUESTS)) return Fail("the requests cannot be read");
    usable = Parse_Batch(input, &input_lines, &requests);
  }
  if (!usable) {
    fputs("usage: vellora-schedule add ENTRY | remove USER TAG | batch\n", stderr);
    return 2;
  }
  char folder[4096];
  if (snprintf(folder, sizeof folder, "%s/etc", Vellora_Root()) >= (int)sizeof folder) {
    return Fail("the schedule's folder cannot be named");
  }
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("the schedule's folder cannot be opened");
  // The lock is taken only where there is something to change: removing
  // from no schedule at all is done at once.
  struct stat st;
  if (requests.adds.Size() == 0 && (fstatat(dir, SCHEDULE_NAME, &st, 0) != 0 || !S_ISREG(st.st_mode))) {
    return 0;
  }
  if (Take_Lock(dir) < 0) return 1;
  Remove_Left_Copies(dir);
  return Apply(dir, &requests);
}
