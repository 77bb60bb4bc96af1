// The folder action: stores the sync folder and mode, replaces the schedule
// entry and starts the first pass.
#include <string.h>
#include <unistd.h>

#include "dir_entries.h"
#include "may_enter.h"
#include "replies.h"
#include "tool.h"
#include "user_dir.h"
#include "user_name.h"
#include "vellora.h"

namespace {

// The one mode that may sync into a folder that already holds files: it only
// sends them, so nothing local is overwritten by the account's copy.
constexpr char MODE_UPLOAD[] = "upload";

// The engine's state belongs to the old folder; kept, it would make the
// engine take the new folder's files for deletions. True when it is gone.
bool Remove_Engine_State(const char* user) {
  T_USER_DIR_ dir;
  return dir.Open(user) && dir.Remove_File(GRIVE_STATE_FILE);
}

// Stores the folder and mode, replaces the entry and starts the first run.
// OUTCOME_DONE, or the failure. The new settings go first, in one
// rewrite, with the user paused: when it fails, nothing has changed, and
// from then on a kill leaves a paused user. When the old entry cannot be
// removed, the old settings are put back; when the engine's state cannot be
// removed or the new entry cannot be registered, the new folder stays
// stored with the user paused and no entry. "Not paused" comes last.
T_OUTCOME_ Change_Folder(const char* user, const T_LINE_& conf, const char* phy,
                         const char* folder, const char* sync) {
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) || !settings.Set(KEY_FOLDER, folder) || !settings.Set(KEY_SYNC, sync) ||
      !settings.Set_Integer(KEY_ERROR, RUN_ERROR_NONE) || !settings.Set_Boolean(KEY_PAUSED, 1) ||
      !settings.Write()) {
    return OUTCOME_SETTINGS;
  }
  T_OUTCOME_ outcome = Unschedule(user);
  if (outcome != OUTCOME_DONE) {
    settings.Restore();
    return outcome;
  }
  // Before the first run, which would read it.
  if (!Remove_Engine_State(user)) return OUTCOME_SETTINGS;
  return Schedule_Then_Unpause(settings, user, phy, sync);
}

// Whether the open folder holds an entry besides "." and "..".
// One that cannot be listed counts as empty.
bool Holds_Entries(int folder) {
  T_DIR_ENTRIES_ entries(folder);
  return entries.Ok() && entries.Next() != nullptr;
}

// The chosen folder, open, when the user's own account may enter it. One
// the user could not reach is answered like a missing one, before anything
// of its contents shows in the reply.
struct T_CHOSEN_ {
  T_CHOSEN_(const char* user, const char* phy) {
    T_VIEWER_ viewer;
    Find_Viewer(user, &viewer);
    fd = Open_Folder_As(viewer, phy);
  }
  T_CHOSEN_(const T_CHOSEN_&) = delete;
  T_CHOSEN_& operator=(const T_CHOSEN_&) = delete;
  ~T_CHOSEN_() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// The checks of the chosen folder itself, under the user's lock, and then
// the change. Judged by the descriptor: a path tested again could lead
// elsewhere by now.
T_OUTCOME_ Choose_Folder(const char* user, const T_LINE_& conf, const char* phy,
                         const char* folder, const char* sync) {
  T_CHOSEN_ chosen(user, phy);
  if (chosen.fd < 0) return OUTCOME_FOLDER_UNUSABLE;
  if (Holds_Entries(chosen.fd) && strcmp(sync, MODE_UPLOAD) != 0) return OUTCOME_FOLDER_NOT_EMPTY;
  return Change_Folder(user, conf, phy, folder, sync);
}

}  // namespace

int Cgi_Folder(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  const T_SESSION_USER_ user(agent);
  const char* folder = Need_Param(agent, "folder", MSG_FOLDER_NULL);
  if (folder == nullptr) return 0;
  const char* sync = Need_Param(agent, "sync", MSG_SYNC_NULL);
  if (sync == nullptr) return 0;
  // No pass ever goes as a uid-0 account: refused before anything changes,
  // and the status report tells the page why.
  T_LINE_ conf;
  T_OUTCOME_ outcome = Settings_For_Change(user, true, conf);
  char* phy = nullptr;
  if (outcome == OUTCOME_DONE && Get_Phy_Path(folder, &phy) != 0) {
    outcome = OUTCOME_FOLDER_UNUSABLE;
  }
  // From the emptiness test on, nothing may come between: another choice
  // could fill the folder or replace the entry in the meantime.
  Reply_Change(agent, reply, user, outcome,
               [&] { return Choose_Folder(user, conf, phy, folder, sync); });
  return 0;
}
