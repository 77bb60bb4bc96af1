// The run action: one pass now, beside the scheduled ones, for a user whose
// sync is set up, not paused and not under way.
#include "account.h"
#include "replies.h"
#include "tool.h"
#include "vellora.h"

namespace {

// 0 once the pass is started, or the error code of the reply. The folder
// comes first, as in the status report: a new user is paused and has none,
// and choosing one is what that user must do next.
int Start_Pass(const char* user, const T_LINE_& conf) {
  char* phy = nullptr;
  if (!Find_Sync_Folder(conf, &phy)) return ERR_FOLDER_UNUSABLE;
  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused != 0) return ERR_USER_FOLDER;
  // A pass under way, or one that cannot be ruled out, is not doubled.
  if (Is_Grive_Idle(user) <= 0) return ERR_USER_FOLDER;
  char sync[PATH_BUF_SIZE] = "";
  int size = sizeof sync;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync, &size);
  return Start_Grive(user, phy, sync) == 0 ? 0 : ERR_USER_FOLDER;
}

}  // namespace

int Cgi_Run(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  // No pass ever goes as a uid-0 account; the status report says why.
  if (!May_Act_For(user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  // A pause, a folder change or another run request of the same user
  // waits: none of them sees the pass half started.
  T_USER_LOCK_ lock;
  int code = Lock_User(lock, user);
  if (code == 0) code = Start_Pass(user, conf);
  Reply_Outcome(agent, reply, code);
  return 0;
}
