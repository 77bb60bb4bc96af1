// One action's change of a user's settings and schedule, under the user's
// lock.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "flock_wait.h"
#include "note.h"
#include "schedule_entry.h"
#include "tool.h"
#include "user_dir.h"
#include "user_folder.h"
#include "vellora.h"

T_OUTCOME_ Settings_For_Change(const char* user, bool starts_passes, T_LINE_& conf) {
  T_OUTCOME_ outcome = starts_passes ? May_Sync_For(user) : OUTCOME_DONE;
  if (outcome == OUTCOME_DONE && !Find_Settings(conf, user)) outcome = OUTCOME_SETTINGS;
  return outcome;
}

T_OUTCOME_ Lock_User(T_USER_LOCK_& lock, const char* user) {
  switch (lock.Take(user)) {
    case USER_LOCK_HELD: return OUTCOME_DONE;
    case USER_LOCK_BUSY: return OUTCOME_BUSY;
    case USER_LOCK_GONE: break;
  }
  return OUTCOME_SETTINGS;
}

// ---- Settings ---------------------------------------------------------------

namespace {

// A fresh list of the file, or of one empty section when the file holds
// none. False when the file cannot be read.
bool Load(const char* conf, T_STR_SECT_NODE_** list) {
  *list = nullptr;
  if (Read_Conf_File(conf, list) < 0) return false;
  return *list != nullptr || Create_Sect_Node(list, CONF_SECTION) == 0;
}

}  // namespace

T_SETTINGS_CHANGE_::~T_SETTINGS_CHANGE_() {
  if (m_old != nullptr) Release_Sect_List(m_old);
  if (m_new != nullptr) Release_Sect_List(m_new);
}

bool T_SETTINGS_CHANGE_::Read(const T_LINE_& conf) {
  m_conf = &conf;
  if (!conf.Ok()) return false;
  // Nothing there (not a file that cannot be read): the change makes it.
  m_had_file = Is_Regular_File(conf.Text()) != -2;
  if (!m_had_file) return Create_Sect_Node(&m_new, CONF_SECTION) == 0;
  return Load(conf.Text(), &m_old) && Load(conf.Text(), &m_new);
}

bool T_SETTINGS_CHANGE_::Set(const char* key, const char* value) {
  return m_new != nullptr && Set_Sect_String_Value(m_new, CONF_SECTION, key, value) == 0;
}

bool T_SETTINGS_CHANGE_::Set_Boolean(const char* key, int value) {
  return m_new != nullptr && Set_Sect_Boolean_Value(m_new, CONF_SECTION, key, value) == 0;
}

bool T_SETTINGS_CHANGE_::Set_Integer(const char* key, int64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, value);
  return Set(key, text);
}

bool T_SETTINGS_CHANGE_::Write() {
  if (m_conf == nullptr || m_new == nullptr) return false;
  int rc = m_had_file ? Update_Conf_File(m_conf->Text(), m_new)
                      : Write_Conf_File(m_conf->Text(), m_new);
  return rc == 0;
}

bool T_SETTINGS_CHANGE_::Restore() {
  if (m_conf == nullptr) return false;
  bool restored;
  if (m_had_file) {
    restored = m_old != nullptr && Update_Conf_File(m_conf->Text(), m_old) == 0;
  } else {
    // Whether the file is gone is what counts, not what the removal said.
    Remove_File(m_conf->Text());
    restored = Check_File(m_conf->Text()) == 0;
  }
  if (!restored) Note_Failure(m_conf->Text(), "the settings could not be put back");
  return restored;
}

// ---- Schedule ---------------------------------------------------------------

T_OUTCOME_ Unschedule(const char* user) {
  // A pass that could not be stopped ends by itself; the entries are what
  // the outcome stands for.
  if (Stop_Grive(user) != 0) Note_Failure(user, "the running pass could not be stopped");
  if (Del_Grive_From_Crontabe(user) == 0) return OUTCOME_DONE;
  // A writer killed after its rename could not say that it removed the
  // entries: what counts is whether the schedule still holds one.
  return Schedule_Has_Entry(user) == 0 ? OUTCOME_DONE : OUTCOME_SCHEDULE;
}

T_OUTCOME_ Schedule(const char* user, const char* phy, const char* sync) {
  // The first run's id, or 0 when the queue is full and none was started:
  // the entry is made either way.
  if (Add_Grive_To_Crontabe(user, phy, sync) >= 0) return OUTCOME_DONE;
  // Any other answer is judged by the schedule itself: a failed fork of the
  // first run leaves the entry, and the next scheduled run comes all the
  // same; a refusal before addcron.sh leaves none; and an addcron.sh killed
  // after its rename could not say that it worked.
  const int has = Schedule_Has_Entry(user);
  if (has == 1) return OUTCOME_DONE;
  // A schedule that cannot be read may hold the entry: it goes, so that the
  // error leaves the user as the reply says, paused with none.
  if (has < 0 && Del_Grive_From_Crontabe(user) != 0) {
    Note_Failure(user, "a schedule entry may be left while paused");
  }
  return OUTCOME_SCHEDULE;
}

namespace {

// The wrapper's one-pass lock on the user's .grive (grivewrap.sh), held by
// the action so that the first pass it starts waits (it polls every 100 ms)
// until the settings say "not paused": it would otherwise find the user
// still paused and end as skipped. Not got within a second (a pass still
// winding down), the action goes on without it.
class T_FIRST_PASS_HELD_ {
 public:
  explicit T_FIRST_PASS_HELD_(const char* user) {
    // Through the user folder's descriptor, never through a link, and only
    // the user's own .grive; a FIFO planted there does not block.
    T_USER_DIR_ dir;
    struct stat st;
    m_fd = dir.Open(user) ? dir.Open_File(GRIVE_AUTH_FILE, GRIVE_AUTH_MAX_SIZE, &st) : -1;
    if (m_fd >= 0 && !Flock_Within(m_fd, 1000)) Release();
  }
  T_FIRST_PASS_HELD_(const T_FIRST_PASS_HELD_&) = delete;
  T_FIRST_PASS_HELD_& operator=(const T_FIRST_PASS_HELD_&) = delete;
  ~T_FIRST_PASS_HELD_() { Release(); }

 private:
  void Release() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
};

}  // namespace

T_OUTCOME_ Schedule_Then_Unpause(T_SETTINGS_CHANGE_& settings, const char* user, const char* phy,
                                 const char* sync) {
  T_FIRST_PASS_HELD_ held(user);
  T_OUTCOME_ outcome = Schedule(user, phy, sync);
  if (outcome != OUTCOME_DONE) return outcome;
  if (settings.Set_Boolean(KEY_PAUSED, 0) && settings.Write()) return OUTCOME_DONE;
  // Still paused: the entry goes again, and the first pass, which waits
  // for the lock held here, is stopped or finds the user paused. The reply
  // names the settings whatever the schedule does now; an entry that stays
  // only starts passes that end at once, skipped.
  if (Unschedule(user) != OUTCOME_DONE) Note_Failure(user, "a schedule entry is left while paused");
  return OUTCOME_SETTINGS;
}
