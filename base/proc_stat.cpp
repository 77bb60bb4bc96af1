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

size_t Read_Proc_Args(pid_t pid, char* buf, size_t cap) {
  int fd = Open_Proc_File(pid, "cmdline");
  if (fd < 0) return 0;
  size_t len = 0;
  if (cap > 0) {
    len = Read_Up_To(fd, buf, cap - 1);
    buf[len] = '\0';
  }
  close(fd);
  return len;
}
