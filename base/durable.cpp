#include "durable.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log_failure.h"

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
  assert(fd >= 0 && copy != nullptr && name != nullptr && strcmp(copy, name) != 0);
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && renameat(dir, copy, dir, name) == 0;
  if (!ok) {
    // A copy that stays is a stray file no reader takes for the real one.
    if (unlinkat(dir, copy, 0) != 0 && errno != ENOENT) Log_Failure("cannot remove", copy);
    return false;
  }
  // The rename is done and cannot be taken back; a folder sync that fails
  // (a failing disk) leaves it less sure to outlive a cut, nothing more,
  // and that is said.
  if (fsync(dir) != 0) Log_Failure("the change may not outlive a power cut:", name);
  return true;
}
