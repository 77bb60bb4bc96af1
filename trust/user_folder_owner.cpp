// A user config folder brought to its owner and modes: the folder 0700 and
// its files 0600, all the user's account's where the system has one.
// An earlier version left folders owned by root and open to every account,
// where the recorder, which runs as the user, could not rewrite the
// settings.
#include "user_folder_owner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_failure.h"
#include "names.h"
#include "user_dir.h"
#include "user_lock.h"

namespace {

constexpr mode_t USER_FOLDER_MODE = 0700;
constexpr mode_t USER_FILE_MODE = 0600;

// The writer of a settings copy, from the copy's name; 0 when it names none.
pid_t Copy_Writer(const char* name) {
  const char* p = name + sizeof SETTINGS_COPY_PREFIX - 1;
  char* end = nullptr;
  long pid = strtol(p, &end, 10);
  return end != p && *end == '.' && pid > 0 ? (pid_t)pid : 0;
}

// A copy whose writer has ended was left by a rewrite killed halfway: the
// settings it was to replace are whole, and the copy is nobody's any more.
bool Is_Stale_Copy(const char* name) {
  if (strncmp(name, SETTINGS_COPY_PREFIX, sizeof SETTINGS_COPY_PREFIX - 1) != 0) return false;
  pid_t writer = Copy_Writer(name);
  return writer == 0 || (kill(writer, 0) != 0 && errno == ESRCH);
}

// The folder and every file in it that root may trust become the user's
// account's (where the system has one) and nobody else's; a file of
// another account, one with a second name, a link or a sub-folder is left
// as it is. Stale settings copies go.
void Tighten_User_Folder(const T_USER_DIR_& dir, const struct stat& st, const char* user) {
  // A folder that cannot be settled now is left as it is and said: every
  // look into it still goes through the door, which checks its owner, and
  // the next settling tries again.
  if ((st.st_mode & 07777) != USER_FOLDER_MODE && fchmod(dir.Fd(), USER_FOLDER_MODE) != 0) {
    Log_Failure("cannot close the config folder of", user);
  }
  if (dir.Has_Account() && (st.st_uid != dir.Uid() || st.st_gid != dir.Gid()) &&
      fchown(dir.Fd(), dir.Uid(), dir.Gid()) != 0) {
    Log_Failure("cannot hand over the config folder of", user);
  }
  // A name is looked up afresh for each step. A folder of more names than
  // root lists at once is settled as far as the listing goes.
  dir.List("", USER_DIR_LIST_MAX, [&dir](const char* name) {
    if (Is_Stale_Copy(name)) {
      dir.Remove_File(name);
    } else {
      dir.Hand_Over(name);
    }
  });
}

bool Is_Settled(const struct stat& st, mode_t mode, const T_USER_DIR_& dir) {
  return (st.st_mode & 07777) == mode &&
         (!dir.Has_Account() || (st.st_uid == dir.Uid() && st.st_gid == dir.Gid()));
}

// A file the settling would change: one root may trust that is not yet the
// user's 0600.
bool Needs_Settling(const T_USER_DIR_& dir, const char* name) {
  struct stat st;
  return dir.Look(name, INT64_MAX, &st) == USER_ENTRY_FILE && !Is_Settled(st, USER_FILE_MODE, dir);
}

}  // namespace

bool Settle_User_Folder(int etc, const char* user) {
  T_USER_DIR_ dir;
  if (!dir.Open_In(etc, user)) return false;
  struct stat st;
  if (fstat(dir.Fd(), &st) != 0) return false;
  Tighten_User_Folder(dir, st, user);
  return true;
}

void Settle_User_Folder_If_Needed(const char* user) {
  T_USER_DIR_ dir;
  struct stat st;
  if (!dir.Open(user) || fstat(dir.Fd(), &st) != 0) return;
  // The lock file too: one a killed action left root's keeps the recorder,
  // which runs as the user, from ever recording a pass.
  if (!Is_Settled(st, USER_FOLDER_MODE, dir) || Needs_Settling(dir, CONF_FILE_NAME) ||
      Needs_Settling(dir, USER_LOCK_FILE)) {
    Tighten_User_Folder(dir, st, user);
  }
}
