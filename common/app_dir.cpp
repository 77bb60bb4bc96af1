#include "app_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "log_failure.h"
#include "names.h"
#include "paths.h"

namespace {

bool Is_Own_Closed_Dir(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

int Open_Or_Make(int at, const char* name, mode_t mode) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(at, name, FLAGS);
  if (fd < 0 && errno == ENOENT) {
    // Made closed, then given its mode: the creation mask may hold bits
    // the folder needs, and it is never open to others in between.
    if (mkdirat(at, name, 0700) == 0) {
      fd = openat(at, name, FLAGS);
      // A folder left closed is not the one asked for (the queue's users
      // must read theirs): it goes again, so that the next try makes it
      // anew instead of taking it as it is.
      if (fd >= 0 && fchmod(fd, mode) != 0) {
        Log_Failure("cannot open up the app's folder", name);
        close(fd);
        fd = -1;
        if (unlinkat(at, name, AT_REMOVEDIR) != 0) Log_Failure("cannot remove", name);
      }
    } else if (errno == EEXIST) {
      fd = openat(at, name, FLAGS);
    }
  }
  if (fd >= 0 && !Is_Own_Closed_Dir(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int Open_App_Own_Dir(const char* rel, mode_t mode) {
  T_FD_ at(open(App_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char part[PATH_BUF_SIZE];
  const char* p = rel;
  while (at.Ok() && *p != '\0') {
    const char* slash = strchr(p, '/');
    size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
    if (n == 0 || n >= sizeof part) return -1;
    memcpy(part, p, n);
    part[n] = '\0';
    if (strcmp(part, ".") == 0 || strcmp(part, "..") == 0) return -1;
    at.Reset(Open_Or_Make(at.Get(), part, mode));
    p += n;
    if (*p == '/') ++p;
  }
  return at.Release();
}
