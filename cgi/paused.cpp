// The paused action: pause or resume the user's sync.
#include "replies.h"
#include "stored_sync.h"
#include "tool.h"
#include "vellora.h"

namespace {

// Records "paused" and then removes the entries. When they cannot be
// removed, the settings are put back: the entries, and so the sync, go on.
T_OUTCOME_ Pause_Sync(const char* user, const T_LINE_& conf) {
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) || !settings.Set_Boolean(KEY_PAUSED, 1) || !settings.Write()) {
    return OUTCOME_SETTINGS;
  }
  T_OUTCOME_ outcome = Unschedule(user);
  if (outcome != OUTCOME_DONE) settings.Restore();
  return outcome;
}

// Starts a user's sync again from the stored folder and mode: removes the
// old entries while the settings still say paused, registers one, starts a
// run, and records "paused" false last, so that a kill at any point leaves
// a paused user. When the old entries cannot be removed, nothing has
// changed; when the new one cannot be registered or "not paused" cannot be
// written, the user stays paused with no entry.
T_OUTCOME_ Resume_Sync(const char* user, const T_LINE_& conf) {
  T_STORED_SYNC_ stored;
  if (Read_Stored_Sync(conf.Text(), &stored) != STORED_SYNC_READY) return OUTCOME_FOLDER_UNUSABLE;
  // A user who is not paused (a resume sent twice) is recorded paused first
  // all the same.
  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  T_SETTINGS_CHANGE_ settings;
  if (!settings.Read(conf) ||
      (!paused && !(settings.Set_Boolean(KEY_PAUSED, 1) && settings.Write()))) {
    return OUTCOME_SETTINGS;
  }
  T_OUTCOME_ outcome = Unschedule(user);
  if (outcome != OUTCOME_DONE) {
    if (!paused) settings.Restore();
    return outcome;
  }
  return Schedule_Then_Unpause(settings, user, stored.phy, stored.sync);
}

}  // namespace

int Cgi_Paused(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  const T_SESSION_USER_ user(agent);
  int paused = 0;
  if (agent.Get_Boolean_Param("paused", paused) != 0) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_PAUSED_NULL);
    return 0;
  }
  // A pause goes through for anyone; no pass is ever resumed as a uid-0
  // account.
  T_LINE_ conf;
  T_OUTCOME_ outcome = Settings_For_Change(user, !paused, conf);
  // A resume reads the stored folder and mode: they must still be the ones
  // it schedules when it does.
  Reply_Change(agent, reply, user, outcome,
               [&] { return paused ? Pause_Sync(user, conf) : Resume_Sync(user, conf); });
  return 0;
}
