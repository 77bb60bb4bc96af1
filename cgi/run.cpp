// The run action: one pass now, beside the scheduled ones, for a user whose
// sync is set up, not paused and not under way.
#include "stored_sync.h"
#include "tool.h"
#include "vellora.h"

namespace {

// OUTCOME_DONE once the pass is started. The folder comes first, as in the
// status report: a new user is paused and has none, and choosing one is
// what that user must do next.
T_OUTCOME_ Start_Pass(const char* user, const T_LINE_& conf) {
  T_STORED_SYNC_ stored;
  if (Read_Stored_Sync(conf.Text(), &stored) != STORED_SYNC_READY) return OUTCOME_FOLDER_UNUSABLE;
  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused != 0) return OUTCOME_PAUSED;
  // A pass under way, or one that cannot be ruled out, is not doubled.
  if (Is_Grive_Idle(user) <= 0) return OUTCOME_RUNNING;
  return Start_Grive(user, stored.phy, stored.sync) == 0 ? OUTCOME_DONE : OUTCOME_START;
}

}  // namespace

int Cgi_Run(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  const T_SESSION_USER_ user(agent);
  // No pass ever goes as a uid-0 account; the status report says why.
  T_LINE_ conf;
  T_OUTCOME_ outcome = Settings_For_Change(user, true, conf);
  // A pause, a folder change or another run request of the same user
  // waits: none of them sees the pass half started.
  Reply_Change(agent, reply, user, outcome, [&] { return Start_Pass(user, conf); });
  return 0;
}
