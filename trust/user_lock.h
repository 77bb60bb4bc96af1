// The per-user lock: one user's changes of settings, schedule and runs
// never interleave.
//
// Two folder choices at once would leave two schedule entries, and settings
// naming a folder and mode that nobody asked for; a recorder writing back
// settings it read before a pause would undo the pause. So every writer
// holds the user's lock across its whole read, change and write.
//
// The lock is flock on the file ".lock" in the user config folder. It lives
// there, and not in a folder of the app's own, because the recorder runs as
// the user and must take it too; so anyone able to open the user's folder
// can hold it, and it is waited for a bounded time only.
#ifndef VELLORA_COMMON_USER_LOCK_H
#define VELLORA_COMMON_USER_LOCK_H

#include <sys/types.h>

#include "user_dir.h"

// ---- How long a holder holds, and how long a waiter waits -------------------
// The longest hold of a normal action (a folder choice, a pause or resume)
// is the stop of the user's pass, SIGTERM and then SIGKILL with their waits,
// and then both schedule scripts, each of which waits for the schedule's own
// lock for up to five seconds before it works. A waiter must outlast that
// hold, or the user's own requests from the page, sent one after the other,
// fail each other.
constexpr int STOP_TERM_WAIT_MS = 5000;
constexpr int STOP_KILL_WAIT_MS = 2000;
constexpr int SCHEDULE_SCRIPT_MAX_MS = 5000 + 1000;  // the schedule lock's wait, then its work
constexpr int USER_LOCK_LONGEST_HOLD_MS =
    STOP_TERM_WAIT_MS + STOP_KILL_WAIT_MS + 2 * SCHEDULE_SCRIPT_MAX_MS;
constexpr int USER_LOCK_WAIT_MS = 30000;
static_assert(USER_LOCK_WAIT_MS > USER_LOCK_LONGEST_HOLD_MS,
              "a waiter gives up before a normal action ends");

constexpr char USER_LOCK_FILE[] = ".lock";

enum T_USER_LOCK_RESULT_ {
  USER_LOCK_HELD = 0,
  USER_LOCK_BUSY = 1,  // not got in time, or the lock file cannot be had
  USER_LOCK_GONE = 2,  // the folder is no longer the user's folder
};

// Held from Take to the destructor (or Release). After the lock is got, Take
// checks that the folder it locked is still the one under the user's name
// (same device and inode): a waiter behind an unlink would otherwise act for
// a folder that is gone, or one made afresh since.
class T_USER_LOCK_ {
 public:
  T_USER_LOCK_() = default;
  T_USER_LOCK_(const T_USER_LOCK_&) = delete;
  T_USER_LOCK_& operator=(const T_USER_LOCK_&) = delete;
  ~T_USER_LOCK_() { Release(); }

  // The lock of the user's config folder, opened through the door (user_dir.h).
  T_USER_LOCK_RESULT_ Take(const char* user, int wait_ms = USER_LOCK_WAIT_MS);
  // The same in the open app etc directory etc.
  T_USER_LOCK_RESULT_ Take_In(int etc, const char* user, int wait_ms = USER_LOCK_WAIT_MS);
  void Release();
  bool Held() const { return m_file >= 0; }
  // The locked folder, open.
  const T_USER_DIR_& Dir() const { return m_dir; }
  // Is the locked folder still the one at its path? The unlink action asks
  // once more before it answers.
  bool Still_There() const;

 private:
  T_USER_DIR_ m_dir;
  int m_file = -1;
};

#endif
