// Pause, resume and unlink.
#include "account.h"
#include "outside.h"
#include "replies.h"
#include "tool.h"
#include "turns.h"
#include "user_folder.h"
#include "user_name.h"
#include "vellora.h"

namespace {

// Records "paused" and then removes the entries. When they cannot be
// removed, the settings are put back: the entries, and so the sync, go on.
int Pause_Sync(const char* user, const T_LINE_& conf) {
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) || !settings.Set_Boolean(KEY_PAUSED, 1) || !settings.Write()) {
    return ERR_USER_FOLDER;
  }
  int code = Unschedule(user);
  if (code != 0) settings.Restore();
  return code;
}

// Starts a user's sync again from the stored folder and mode: removes the
// old entries while the settings still say paused, registers one, starts a
// run, and records "paused" false last, so that a kill at any point leaves
// a paused user. When the old entries cannot be removed, nothing has
// changed; when the new one cannot be registered or "not paused" cannot be
// written, the user stays paused with no entry.
int Resume_Sync(const char* user, const T_LINE_& conf) {
  char* phy = nullptr;
  if (!Find_Sync_Folder(conf, &phy)) return ERR_FOLDER_UNUSABLE;
  char sync[PATH_BUF_SIZE] = "";
  int size = sizeof sync;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync, &size);
  // A user who is not paused (a resume sent twice) is recorded paused first
  // all the same.
  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) ||
      (!paused && !(settings.Set_Boolean(KEY_PAUSED, 1) && settings.Write()))) {
    return ERR_USER_FOLDER;
  }
  int code = Unschedule(user);
  if (code != 0) {
    if (!paused) settings.Restore();
    return code;
  }
  return Schedule_Then_Unpause(settings, user, phy, sync);
}

}  // namespace

int Cgi_Paused(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  int paused = 0;
  if (agent.Get_Boolean_Param("paused", paused) != 0) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_PAUSED_NULL);
    return 0;
  }
  // A pause goes through for anyone; no pass is ever resumed as a uid-0
  // account.
  if (!paused && !May_Act_For(user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  // A resume reads the stored folder and mode: they must still be the ones
  // it schedules when it does.
  T_USER_LOCK_ lock;
  int code = Lock_User(lock, user);
  if (code == 0) code = paused ? Pause_Sync(user, conf) : Resume_Sync(user, conf);
  Reply_Outcome(agent, reply, code);
  return 0;
}

namespace {

// The account is unlinked only when its authorization is gone with the
// folder and no entry is left to start a pass; anything less is a failure.
// conf: the settings, when the user has a folder.
int Remove_User(const char* user, const T_LINE_* conf) {
  // Recorded paused first, so that a kill after the entry's removal leaves
  // no unpaused user without one. A full disk that refuses the rewrite
  // still lets the unlink go on.
  T_SETTINGS_CHANGE_ settings;
  bool paused = conf != nullptr && settings.Read(*conf) && settings.Set_Boolean(KEY_PAUSED, 1) &&
                settings.Write();
  // An entry that stays must keep its settings: removed first, the folder
  // would leave a schedule for an account that is gone.
  int code = Unschedule(user);
  if (code != 0) {
    if (paused) settings.Restore();
    return code;
  }
  Remove_Turn_Files(user);
  return Remove_User_Folder(user) == 0 ? 0 : ERR_USER_FOLDER;
}

}  // namespace

int Cgi_Unlink(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  // A user without a folder has no lock to take, and still gets rid of a
  // schedule entry that was left behind.
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Outcome(agent, reply, Remove_User(user, nullptr));
    return 0;
  }
  T_USER_LOCK_ lock;
  int code = Lock_User(lock, user);
  Reply_Outcome(agent, reply, code != 0 ? code : Remove_User(user, &conf));
  return 0;
}
