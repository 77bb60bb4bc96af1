// The folder action: stores the sync folder and mode, replaces the schedule
// entry and starts the first pass.
#include <string.h>

#include "replies.h"
#include "tool.h"
#include "user_folder.h"
#include "user_name.h"
#include "vellora.h"

namespace {

// The one mode that may sync into a folder that already holds files: it only
// sends them, so nothing local is overwritten by the account's copy.
constexpr char MODE_UPLOAD[] = "upload";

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
  T_USER_LOCK_ lock(conf);
  if (!lock.Held()) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  if (Is_Folder_Empty(phy) != 0 && strcmp(sync, MODE_UPLOAD) != 0) {
    Reply_Code(agent, ERR_FOLDER_NOT_EMPTY);
    return 0;
  }
  // The old entry goes before anything is stored: when it cannot, the
  // settings still name the folder that it syncs.
  int code = Unschedule(user);
  if (code != 0) {
    Reply_Code(agent, code);
    return 0;
  }
  Set_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder);
  Set_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync);
  Set_Conf_File_Integer_Value(conf.Text(), CONF_SECTION, KEY_ERROR, RUN_ERROR_NONE);
  Set_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, 0);
  code = Schedule(user, conf, phy, sync);
  // The engine's state belongs to the old folder; kept, it would make the
  // engine take the new folder's files for deletions.
  T_LINE_ state;
  if (User_File(state, user, GRIVE_STATE_FILE).Ok()) Remove_File(state.Text());
  if (code != 0) {
    Reply_Code(agent, code);
    return 0;
  }
  Reply_Success(agent, reply);
  return 0;
}
