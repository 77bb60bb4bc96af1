#include "user_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "flock_wait.h"
#include "paths.h"

namespace {

// The lock file, opened for reading only (flock needs no more). It is the
// user's from the moment it has its name: the recorder, which runs as the
// user, must be able to open it. One that a kill of an earlier version left
// root's is handed over where it is met. Anything root may not trust under
// the name (a link, a FIFO, a second name, another account's file) is no
// lock file.
int Open_Lock_File(const T_USER_DIR_& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    int fd = dir.Open_File(USER_LOCK_FILE, INT64_MAX, &st);
    if (fd >= 0) {
      if (dir.Has_Account() && (st.st_uid != dir.Uid() || st.st_gid != dir.Gid())) {
        dir.Hand_Over(USER_LOCK_FILE);
      }
      return fd;
    }
    if (errno != ENOENT) return -1;
    fd = dir.Create_Owned(USER_LOCK_FILE);
    if (fd >= 0) return fd;
    // Made by another in the meantime: opened on the next round.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

T_USER_LOCK_RESULT_ T_USER_LOCK_::Take(const char* user, int wait_ms) {
  int etc = Open_App_Etc_Dir();
  if (etc < 0) return errno == ENOENT ? USER_LOCK_GONE : USER_LOCK_BUSY;
  T_USER_LOCK_RESULT_ got = Take_In(etc, user, wait_ms);
  close(etc);
  return got;
}

T_USER_LOCK_RESULT_ T_USER_LOCK_::Take_In(int etc, const char* user, int wait_ms) {
  Release();
  if (!m_dir.Open_In(etc, user)) return errno == ENOENT ? USER_LOCK_GONE : USER_LOCK_BUSY;
  m_file = Open_Lock_File(m_dir);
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

bool T_USER_LOCK_::Still_There() const { return m_dir.Still_There(); }

void T_USER_LOCK_::Release() {
  // Closing the last descriptor of the lock file's description ends the
  // flock. Every descriptor here is close-on-exec, and every child closes
  // what it inherits, so no child keeps the lock.
  if (m_file >= 0) close(m_file);
  m_file = -1;
  m_dir.Close();
}
