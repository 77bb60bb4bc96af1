#include "durable.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

bool Write_All(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t put = write(fd, p, len);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    len -= (size_t)put;
  }
  return true;
}

bool Commit_Copy(int dir, int fd, const char* copy, const char* name) {
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && renameat(dir, copy, dir, name) == 0;
  if (!ok) {
    unlinkat(dir, copy, 0);
    return false;
  }
  // The rename is done, and every reader sees the new file: a failed folder
  // sync leaves it not yet sure to outlive a cut, but a caller told "not
  // replaced" would report, put back or repeat a change that is there.
  fsync(dir);
  return true;
}
