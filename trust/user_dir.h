// The one door into a user config folder: everything root does with a file
// there goes through here.
//
// The folder and everything in it are the user's, who may put a link, a
// FIFO, a hard link to a file elsewhere (where the kernel allows it) or a
// file of another account (moved in from a shared folder) under any name. So
// root trusts a file there only when it is
//   - reached through the folder's descriptor, never by path and never
//     through a link, and a regular file;
//   - of exactly one name: a second name means it lives elsewhere too;
//   - the user's, root's or this program's own account's;
//   - within the cap its reader sets.
// Anything else is as absent to root: read as nothing, never rewritten,
// never handed to the user, never deleted.
//
// Linked into libvellora as well: the C library only.
#ifndef VELLORA_USERDIR_USER_DIR_H
#define VELLORA_USERDIR_USER_DIR_H

#include <dirent.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "dir_entries.h"
#include "line.h"

// What one name of the folder holds, for root.
enum T_USER_ENTRY_ {
  USER_ENTRY_FILE = 1,       // a file that may be trusted
  USER_ENTRY_NONE = 0,       // nothing there
  USER_ENTRY_UNUSABLE = -1,  // something root must not use: a link, no regular
                             // file, a second name, another account's, over the cap
  USER_ENTRY_UNKNOWN = -2,   // the folder or the name could not be looked at
};

// The most entries of a user config folder that root lists at once: the app
// keeps some ten names there, and the user may add any number, each of
// which costs root's time.
constexpr int64_t USER_DIR_LIST_MAX = 1024;

// A file of a stale settings rewrite: the settings writer's copy is
// ".config.tmp.<pid>.<n>.<ns>" until it is renamed over ".config".
constexpr char SETTINGS_COPY_PREFIX[] = ".config.tmp.";

// The open user config folder of one user. Closed when it goes.
class T_USER_DIR_ {
 public:
  T_USER_DIR_() = default;
  T_USER_DIR_(const T_USER_DIR_&) = delete;
  T_USER_DIR_& operator=(const T_USER_DIR_&) = delete;
  ~T_USER_DIR_() { Close(); }

  // Opens the user config folder: the entry user of the app etc directory,
  // only a folder, never a link, and only when it is the user's, root's or
  // this program's account's. False with errno (ENOENT: no such folder;
  // EPERM: another account's folder, which root does not enter).
  bool Open(const char* user);
  // The same in the open app etc directory etc.
  bool Open_In(int etc, const char* user);
  void Close();
  bool Is_Open() const { return m_fd >= 0; }
  // The folder's descriptor, for a child to work in or a lock on it.
  int Fd() const { return m_fd; }
  // The user's account, when the system has one.
  bool Has_Account() const { return m_has_account; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }
  // Is the folder the one that stands under the user's name now?
  bool Still_There() const;

  // Whether an open or looked-at file may be trusted: regular, one name,
  // the user's, root's or this program's account's.
  bool Is_Trusted(const struct stat& st) const;

  // What stands under name, looked at without following a link; st gets
  // its status where there is one.
  T_USER_ENTRY_ Look(const char* name, int64_t max_size, struct stat* st = nullptr) const;
  // Opens name for reading when it is a file that may be trusted and at
  // most max_size bytes (as fstat gives them on the open file). Never
  // waits on a FIFO. -1 otherwise; st gets the open file's status.
  int Open_File(const char* name, int64_t max_size, struct stat* st) const;
  // Deletes name when it is a file that may be trusted (a folder, a link or
  // anything else stays). True when nothing of that name is left that root
  // would delete.
  bool Remove_File(const char* name) const;
  // Gives name to the user's account with mode 0600, when it may be
  // trusted. True when it is the user's 0600 afterwards (or no account).
  bool Hand_Over(const char* name) const;
  // Creates name as a new empty file, the user's from its first moment
  // (made unnamed and given before it gets its name, where the file system
  // can), 0600. Fails when the name is taken. -1, or its descriptor
  // (O_RDONLY).
  int Create_Owned(const char* name) const;
  // The path of name, for the platform's settings calls, which take a path:
  // only when Look finds a file that may be trusted or nothing at all, right
  // before such a call (the moment between the look and the call remains).
  bool Path_For_Settings(const char* name, T_LINE_& path) const;

  // Calls on_entry(name) for the entries of the folder whose names begin
  // with prefix, reading at most max entries of the folder (of any name): a
  // folder of the user's may hold any number of names, and each costs
  // root's time. False when the listing stopped at max, or the folder could
  // not be listed.
  template <class F>
  bool List(const char* prefix, int64_t max, F&& on_entry) const;

 private:
  int m_fd = -1;
  int m_etc = -1;  // the app etc directory it was opened in
  bool m_has_account = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  char m_user[256] = "";
};

// A name of one entry directly inside the app etc directory.
bool Names_One_Entry(const char* user);

template <class F>
bool T_USER_DIR_::List(const char* prefix, int64_t max, F&& on_entry) const {
  T_DIR_ENTRIES_ listing(m_fd);
  if (!listing.Ok()) return false;
  const size_t prefix_len = strlen(prefix);
  int64_t read = 0;
  while (const char* name = listing.Next()) {
    if (++read > max) return false;
    if (strncmp(name, prefix, prefix_len) == 0) on_entry(name);
  }
  return true;
}

#endif
