#include "app_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
      if (fd >= 0) fchmod(fd, mode);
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
  int at = open(App_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  char part[PATH_BUF_SIZE];
  const char* p = rel;
  while (at >= 0 && *p != '\0') {
    const char* slash = strchr(p, '/');
    size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
    if (n == 0 || n >= sizeof part) {
      close(at);
      return -1;
    }
    memcpy(part, p, n);
    part[n] = '\0';
    if (strcmp(part, ".") == 0 || strcmp(part, "..") == 0) {
      close(at);
      return -1;
    }
    int next = Open_Or_Make(at, part, mode);
    close(at);
    at = next;
    p += n;
    if (*p == '/') ++p;
  }
  return at;
}
