#include "user_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

void Pause_Ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t Now_Ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Polls for the exclusive lock on fd for at most wait_ms; the pause between
// tries grows so that a short hold costs little and a long one few wakeups.
bool Flock_Within(int fd, int wait_ms) {
  int64_t deadline = Now_Ms() + (wait_ms > 0 ? wait_ms : 0);
  int pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    int64_t left = deadline - Now_Ms();
    if (left <= 0) return false;
    Pause_Ms((int)(left < pause ? left : pause));
    if (pause < 50) pause *= 2;
  }
}

// The lock file belongs to the folder's owner, as every file there does:
// the recorder, which runs as the user, must be able to open it. Made by
// root, it is handed over at once; when that fails it goes again, since a
// lock file that the user cannot open would keep every failed pass from
// being recorded.
void Make_Lock_File(int folder) {
  struct stat owner;
  if (fstat(folder, &owner) != 0) return;
  int fd = openat(folder, USER_LOCK_FILE, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return;
  struct stat made;
  bool ok = fstat(fd, &made) == 0;
  if (ok && (made.st_uid != owner.st_uid || made.st_gid != owner.st_gid)) {
    ok = fchown(fd, owner.st_uid, owner.st_gid) == 0;
  }
  close(fd);
  if (!ok) unlinkat(folder, USER_LOCK_FILE, 0);
}

// The lock file, opened for reading only (flock needs no more). The folder
// is the user's, who could put a link or a FIFO there: the link is not
// followed, the open does not wait, and anything but a regular file is no
// lock file.
int Open_Lock_File(int folder) {
  // Made at most twice: a second making after a failed one is worth it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = openat(folder, USER_LOCK_FILE,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      close(fd);
      return -1;
    }
    if (errno != ENOENT || attempt == 2) return -1;
    Make_Lock_File(folder);
  }
  return -1;
}

}  // namespace

T_USER_LOCK_RESULT_ T_USER_LOCK_::Take(const char* folder, int wait_ms) {
  Release();
  m_path.Clear();
  if (folder == nullptr || !m_path.Add(folder).Ok()) return USER_LOCK_BUSY;
  m_folder = open(m_path.Text(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_folder < 0) return errno == ENOENT ? USER_LOCK_GONE : USER_LOCK_BUSY;
  struct stat st;
  if (fstat(m_folder, &st) != 0) {
    Release();
    return USER_LOCK_BUSY;
  }
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  m_file = Open_Lock_File(m_folder);
  if (m_file < 0 || !Flock_Within(m_file, wait_ms)) {
    // A folder removed while this process waited has no lock file to make.
    T_USER_LOCK_RESULT_ why = Still_There() ? USER_LOCK_BUSY : USER_LOCK_GONE;
    Release();
    return why;
  }
  if (!Still_There()) {
    Release();
    return USER_LOCK_GONE;
  }
  return USER_LOCK_HELD;
}

bool T_USER_LOCK_::Still_There() const {
  struct stat now;
  return m_folder >= 0 && lstat(m_path.Text(), &now) == 0 && S_ISDIR(now.st_mode) &&
         now.st_dev == m_dev && now.st_ino == m_ino;
}

void T_USER_LOCK_::Release() {
  // Closing the last descriptor of the lock file's description ends the
  // flock. Every descriptor here is close-on-exec, and the library closes
  // what a background run inherits, so no child keeps the lock.
  if (m_file >= 0) close(m_file);
  if (m_folder >= 0) close(m_folder);
  m_file = -1;
  m_folder = -1;
}
