// The unlink action: the user's sync ends and the user config folder, with
// the account's authorization, goes.
#include "tool.h"
#include "turns.h"
#include "user_folder.h"
#include "vellora.h"

namespace {

// The account is unlinked only when its authorization is gone with the
// folder and no entry is left to start a pass; anything less is a failure.
// conf: the settings, when the user has a folder.
T_OUTCOME_ Remove_User(const char* user, const T_LINE_* conf) {
  // Recorded paused first, so that a kill after the entry's removal leaves
  // no unpaused user without one. A full disk that refuses the rewrite
  // still lets the unlink go on.
  T_SETTINGS_CHANGE_ settings;
  bool paused = conf != nullptr && settings.Read(*conf) && settings.Set_Boolean(KEY_PAUSED, 1) &&
                settings.Write();
  // An entry that stays must keep its settings: removed first, the folder
  // would leave a schedule for an account that is gone.
  T_OUTCOME_ outcome = Unschedule(user);
  if (outcome != OUTCOME_DONE) {
    if (paused) settings.Restore();
    return outcome;
  }
  Remove_Turn_Files(user);
  return Remove_User_Folder(user) == 0 ? OUTCOME_DONE : OUTCOME_SETTINGS;
}

}  // namespace

int Cgi_Unlink(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  const T_SESSION_USER_ user(agent);
  // A user without a folder has no lock to take, and still gets rid of a
  // schedule entry that was left behind.
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Outcome(agent, reply, Remove_User(user, nullptr));
    return 0;
  }
  Reply_Change(agent, reply, user, OUTCOME_DONE, [&] { return Remove_User(user, &conf); });
  return 0;
}
