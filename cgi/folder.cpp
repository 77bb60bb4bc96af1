// The folder action: stores the sync folder and mode, replaces the schedule
// entry and starts the first pass.
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include "account.h"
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
// 0, or the error code of the reply. The new settings go first, in one
// rewrite, with the user paused: when it fails, nothing has changed, and
// from then on a kill leaves a paused user. When the old entry cannot be
// removed, the old settings are put back; when the engine's state cannot be
// removed or the new entry cannot be registered, the new folder stays
// stored with the user paused and no entry. "Not paused" comes last.
int Change_Folder(const char* user, const T_LINE_& conf, const char* phy, const char* folder,
                  const char* sync) {
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) || !settings.Set(KEY_FOLDER, folder) || !settings.Set(KEY_SYNC, sync) ||
      !settings.Set_Integer(KEY_ERROR, RUN_ERROR_NONE) || !settings.Set_Boolean(KEY_PAUSED, 1) ||
      !settings.Write()) {
    return ERR_USER_FOLDER;
  }
  int code = Unschedule(user);
  if (code != 0) {
    settings.Restore();
    return code;
  }
  // Before the first run, which would read it.
  if (!Remove_Engine_State(user)) return ERR_USER_FOLDER;
  return Schedule_Then_Unpause(settings, user, phy, sync);
}

// Whether the open folder holds an entry besides "." and "..".
bool Holds_Entries(int folder) {
  int fd = dup(folder);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool found = false;
  while (!found) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    found = strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
  }
  closedir(dir);
  return found;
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

}  // namespace

int Cgi_Folder(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  const char* folder = agent.Get_Param("folder");
  if (folder == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_FOLDER_NULL);
    return 0;
  }
  const char* sync = agent.Get_Param("sync");
  if (sync == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_SYNC_NULL);
    return 0;
  }
  // No pass ever goes as a uid-0 account: refused before anything changes,
  // and the status report tells the page why.
  if (!May_Act_For(user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  char* phy = nullptr;
  if (Get_Phy_Path(folder, &phy) != 0) {
    Reply_Code(agent, ERR_FOLDER_UNUSABLE);
    return 0;
  }
  // From the emptiness test on, nothing may come between: another choice
  // could fill the folder or replace the entry in the meantime.
  T_USER_LOCK_ lock;
  int code = Lock_User(lock, user);
  if (code != 0) {
    Reply_Code(agent, code);
    return 0;
  }
  // Judged by the descriptor: a path tested again could lead elsewhere by
  // now.
  T_CHOSEN_ chosen(user, phy);
  if (chosen.fd < 0) {
    Reply_Code(agent, ERR_FOLDER_UNUSABLE);
    return 0;
  }
  if (Holds_Entries(chosen.fd) && strcmp(sync, MODE_UPLOAD) != 0) {
    Reply_Code(agent, ERR_FOLDER_NOT_EMPTY);
    return 0;
  }
  Reply_Outcome(agent, reply, Change_Folder(user, conf, phy, folder, sync));
  return 0;
}
