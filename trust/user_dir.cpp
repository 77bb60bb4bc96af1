#include "user_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "account.h"
#include "log_failure.h"
#include "paths.h"
#include "user_folder.h"

namespace {

constexpr mode_t USER_FILE_MODE = 0600;
// O_NONBLOCK: a FIFO in a file's place is not waited on. O_NOCTTY: a
// terminal there does not become root's.
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool Same_File(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens name without following a link and checks that it is what a look
// just saw: a file swapped in between is not taken for it.
int Open_Seen(int dir, const char* name, const struct stat& seen, int flags) {
  int fd = openat(dir, name, flags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !Same_File(st, seen)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

}  // namespace

bool Names_One_Entry(const char* user) {
  return user != nullptr && user[0] != '\0' && strcmp(user, ".") != 0 && strcmp(user, "..") != 0 &&
         strchr(user, '/') == nullptr && strlen(user) <= NAME_MAX;
}

bool T_USER_DIR_::Open(const char* user) {
  int etc = Open_App_Etc_Dir();
  if (etc < 0) return false;
  bool opened = Open_In(etc, user);
  int saved = errno;
  close(etc);
  errno = saved;
  return opened;
}

bool T_USER_DIR_::Open_In(int etc, const char* user) {
  Close();
  if (!Names_One_Entry(user)) {
    errno = ENOENT;
    return false;
  }
  T_ACCOUNT_ account;
  m_has_account = Find_Account(user, &account);
  m_uid = m_has_account ? account.uid : 0;
  m_gid = m_has_account ? account.gid : 0;
  int fd = openat(etc, user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  int saved = errno;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    saved = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    errno = saved;
    return false;
  }
  // A folder of another account's under the user's name is none of the
  // user's: nothing in it is read for the user or done on it.
  if (st.st_uid != 0 && st.st_uid != geteuid() && !(m_has_account && st.st_uid == m_uid)) {
    close(fd);
    errno = EPERM;
    return false;
  }
  m_etc = fcntl(etc, F_DUPFD_CLOEXEC, 0);
  if (m_etc < 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  snprintf(m_user, sizeof m_user, "%s", user);
  return true;
}

void T_USER_DIR_::Close() {
  if (m_fd >= 0) close(m_fd);
  if (m_etc >= 0) close(m_etc);
  m_fd = -1;
  m_etc = -1;
}

bool T_USER_DIR_::Still_There() const {
  struct stat now;
  return m_fd >= 0 && fstatat(m_etc, m_user, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(now.st_mode) && now.st_dev == m_dev && now.st_ino == m_ino;
}

bool T_USER_DIR_::Is_Trusted(const struct stat& st) const {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == 0 || st.st_uid == geteuid() || (m_has_account && st.st_uid == m_uid));
}

T_USER_ENTRY_ T_USER_DIR_::Look(const char* name, int64_t max_size, struct stat* out) const {
  if (m_fd < 0) return USER_ENTRY_UNKNOWN;
  struct stat st;
  if (fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? USER_ENTRY_NONE : USER_ENTRY_UNKNOWN;
  }
  if (out != nullptr) *out = st;
  if (!Is_Trusted(st) || (int64_t)st.st_size > max_size) return USER_ENTRY_UNUSABLE;
  return USER_ENTRY_FILE;
}

int T_USER_DIR_::Open_File(const char* name, int64_t max_size, struct stat* st) const {
  if (m_fd < 0) return -1;
  int fd = openat(m_fd, name, READ_FLAGS);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !Is_Trusted(*st) || (int64_t)st->st_size > max_size) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool T_USER_DIR_::Remove_File(const char* name) const {
  if (m_fd < 0) return false;
  struct stat st;
  if (fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!Is_Trusted(st)) return false;
  // The name may have been given to another file since the look: unlinkat
  // takes whatever stands there, so the look is made again on an open
  // descriptor, and the file goes only while it is still the one seen. (A
  // swap within that moment swaps the user's own folder's entries: nothing
  // outside the folder has a name taken away.)
  int fd = Open_Seen(m_fd, name, st, READ_FLAGS);
  if (fd < 0) return errno == ENOENT;
  close(fd);
  return unlinkat(m_fd, name, 0) == 0 || errno == ENOENT;
}

bool T_USER_DIR_::Hand_Over(const char* name) const {
  if (m_fd < 0) return false;
  struct stat seen;
  if (fstatat(m_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !Is_Trusted(seen)) return false;
  int fd = Open_Seen(m_fd, name, seen, READ_FLAGS);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && Is_Trusted(st);
  if (ok && m_has_account && (st.st_uid != m_uid || st.st_gid != m_gid)) {
    ok = fchown(fd, m_uid, m_gid) == 0;
  }
  if (ok && (st.st_mode & 07777) != USER_FILE_MODE) ok = fchmod(fd, USER_FILE_MODE) == 0;
  close(fd);
  return ok;
}

int T_USER_DIR_::Create_Owned(const char* name) const {
  if (m_fd < 0) return -1;
  const uid_t uid = m_has_account ? m_uid : geteuid();
  const gid_t gid = m_has_account ? m_gid : getegid();
  int fd = -1;
#ifdef O_TMPFILE
  // Unnamed until it is the user's: a kill at any moment leaves either no
  // file or the user's.
  fd = openat(m_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, USER_FILE_MODE);
  if (fd >= 0) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (st.st_uid == uid || fchown(fd, uid, gid) == 0) &&
              fchmod(fd, USER_FILE_MODE) == 0 &&
              linkat(AT_FDCWD, self, m_fd, name, AT_SYMLINK_FOLLOW) == 0;
    if (ok) return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    // Taken, or no way to name it: only a missing /proc tries the other way.
    if (saved != ENOENT) return -1;
  }
#endif
  // A file system without unnamed files: made and given at once.
  fd = openat(m_fd, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, USER_FILE_MODE);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_uid != uid && fchown(fd, uid, gid) != 0)) {
    int saved = errno;
    close(fd);
    // Root's empty file in the user's folder: the next settling hands it
    // over all the same.
    if (unlinkat(m_fd, name, 0) != 0) Log_Failure("cannot remove", name);
    errno = saved;
    return -1;
  }
  return fd;
}

bool T_USER_DIR_::Path_For_Settings(const char* name, T_LINE_& path) const {
  const T_USER_ENTRY_ found = Look(name, INT64_MAX);
  if (found != USER_ENTRY_FILE && found != USER_ENTRY_NONE) return false;
  return User_File(path, m_user, name).Ok();
}
