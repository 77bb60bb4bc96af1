// A user config folder brought to its owner and modes: the folder 0700 and
// its regular files 0600, all the user's account's where the system has one.
// An earlier version left folders owned by root and open to every account,
// where the recorder, which runs as the user, could not rewrite the
// settings.
#include "user_folder_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "names.h"
#include "paths.h"

namespace {

constexpr mode_t USER_FOLDER_MODE = 0700;
constexpr mode_t USER_FILE_MODE = 0600;

// True when the folder's owner may be trusted with the user's settings: root
// or this program's own account, which made it, or the user's account.
bool Is_Owner_Trusted(uid_t owner, const T_ACCOUNT_* account) {
  return owner == 0 || owner == geteuid() || (account != nullptr && owner == account->uid);
}

// One regular file of a user config folder: the user's, 0600. A file with a
// second name could be anyone's file linked in while the folder was open to
// all, and is left as it is; so is every link.
void Tighten_User_File(int folder, const char* name, const T_ACCOUNT_* account) {
  struct stat seen;
  if (fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return;
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_ino == seen.st_ino &&
      st.st_dev == seen.st_dev) {
    if (account != nullptr && (st.st_uid != account->uid || st.st_gid != account->gid)) {
      fchown(fd, account->uid, account->gid);
    }
    if ((st.st_mode & 07777) != USER_FILE_MODE) fchmod(fd, USER_FILE_MODE);
  }
  close(fd);
}

// The user config folder and its regular files become the user's account's
// (where the system has one) and nobody else's. Links and sub-folders are
// not looked into.
void Tighten_User_Folder(int folder, const struct stat& st, const T_ACCOUNT_* account) {
  if ((st.st_mode & 07777) != USER_FOLDER_MODE) fchmod(folder, USER_FOLDER_MODE);
  if (account != nullptr && (st.st_uid != account->uid || st.st_gid != account->gid)) {
    fchown(folder, account->uid, account->gid);
  }
  int listed = dup(folder);
  if (listed < 0) return;
  DIR* entries = fdopendir(listed);
  if (entries == nullptr) {
    close(listed);
    return;
  }
  while (dirent* entry = readdir(entries)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    Tighten_User_File(folder, entry->d_name, account);
  }
  closedir(entries);
}

bool Is_Settled(const struct stat& st, mode_t mode, const T_ACCOUNT_* account) {
  return (st.st_mode & 07777) == mode &&
         (account == nullptr || (st.st_uid == account->uid && st.st_gid == account->gid));
}

}  // namespace

bool Settle_User_Folder(int etc, const char* user) {
  T_ACCOUNT_ found;
  const T_ACCOUNT_* account = Find_Account(user, &found) ? &found : nullptr;
  int folder = openat(etc, user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  struct stat st;
  bool usable = fstat(folder, &st) == 0 && Is_Owner_Trusted(st.st_uid, account);
  if (usable) Tighten_User_Folder(folder, st, account);
  close(folder);
  return usable;
}

void Settle_User_Folder_If_Needed(const char* user) {
  int etc = open(App_Etc_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (etc < 0) return;
  T_ACCOUNT_ found;
  const T_ACCOUNT_* account = Find_Account(user, &found) ? &found : nullptr;
  struct stat folder, conf;
  bool settled = false;
  int fd = openat(etc, user, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    settled = fstat(fd, &folder) == 0 && Is_Settled(folder, USER_FOLDER_MODE, account) &&
              (fstatat(fd, CONF_FILE_NAME, &conf, AT_SYMLINK_NOFOLLOW) != 0 ||
               !S_ISREG(conf.st_mode) || Is_Settled(conf, USER_FILE_MODE, account));
    close(fd);
  }
  if (fd >= 0 && !settled) Settle_User_Folder(etc, user);
  close(etc);
}
