#include "proc_stat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int Open_Proc_File(pid_t pid, const char* file) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  return open(path, O_RDONLY | O_CLOEXEC);
}

// /proc/<pid>/<file>, read whole up to cap - 1 bytes and ended with a NUL.
bool Read_Proc_File(pid_t pid, const char* file, char* buf, size_t cap) {
  int fd = Open_Proc_File(pid, file);
  if (fd < 0) return false;
  bool ok = Read_Small(fd, buf, cap);
  close(fd);
  return ok;
}

}  // namespace

// The command name in stat is set off by parentheses and may itself hold
// blanks and ")", so the fields are counted from the last ")".
bool Read_Proc_Stat(pid_t pid, T_PROC_STAT_* out) {
  char buf[1024];
  if (!Read_Proc_File(pid, "stat", buf, sizeof buf)) return false;
  const char* p = strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
  p += 2;
  out->state = *p++;
  // Fields 4 (parent) to 22 (start time); the state was field 3.
  unsigned long long fields[19];
  for (int i = 0; i < 19; ++i) {
    char* end = nullptr;
    fields[i] = strtoull(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  out->ppid = (pid_t)fields[0];
  out->start = fields[18];
  return true;
}

bool Has_Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool Read_Proc_Uids(pid_t pid, uid_t* real, uid_t* effective) {
  char buf[4096];
  if (!Read_Proc_File(pid, "status", buf, sizeof buf)) return false;
  const char* line = strstr(buf, "\nUid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  unsigned long r = strtoul(line + 5, &end, 10);
  if (end == line + 5) return false;
  const char* p = end;
  unsigned long e = strtoul(p, &end, 10);
  if (end == p) return false;
  *real = (uid_t)r;
  *effective = (uid_t)e;
  return true;
}

namespace {

// The kernel hands a command line over in as few reads as it can: a read
// that comes back short has reached the end, and only one that stops at a
// page boundary (as kernels before 4.2 stopped every read) is followed by
// another. Most processes so cost one read, not two.
constexpr size_t ARGS_PAGE = 4096;

size_t Read_Args_From(int fd, char* buf, size_t cap) {
  if (fd < 0) return 0;
  size_t len = 0;
  while (cap > 0 && len < cap - 1) {
    ssize_t got = read(fd, buf + len, cap - 1 - len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    len += (size_t)got;
    if (len % ARGS_PAGE != 0) break;
  }
  if (cap > 0) buf[len] = '\0';
  close(fd);
  return len;
}

}  // namespace

size_t Read_Proc_Args(pid_t pid, char* buf, size_t cap) {
  return Read_Args_From(Open_Proc_File(pid, "cmdline"), buf, cap);
}

size_t Read_Proc_Args_At(int proc, const char* pid_name, char* buf, size_t cap) {
  char path[48];
  int n = snprintf(path, sizeof path, "%s/cmdline", pid_name);
  if (n < 0 || (size_t)n >= sizeof path) return 0;
  return Read_Args_From(openat(proc, path, O_RDONLY | O_CLOEXEC), buf, cap);
}
