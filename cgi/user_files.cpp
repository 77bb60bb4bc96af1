// What an action looks up of its user: the name, the entries of the user
// config folder, the settings file, and whether a pass may go as the user.
#include <errno.h>
#include <stdio.h>

#include "account.h"
#include "user_dir.h"
#include "user_name.h"
#include "vellora.h"

T_SESSION_USER_::T_SESSION_USER_(O_APP_CGI_AGENT& agent) {
  snprintf(m_name, sizeof m_name, "%s", agent.m_User_Name);
}

int User_Entry(const char* user, const char* name, int64_t max_size) {
  T_USER_DIR_ dir;
  if (!dir.Open(user)) return errno == ENOENT ? NOTHING_THERE : ENTRY_UNUSABLE;
  switch (dir.Look(name, max_size)) {
    case USER_ENTRY_FILE: return FILE_THERE;
    case USER_ENTRY_NONE: return NOTHING_THERE;
    case USER_ENTRY_UNUSABLE: return ENTRY_UNUSABLE;
    case USER_ENTRY_UNKNOWN: break;
  }
  return ENTRY_NOT_EXAMINED;
}

bool Find_Settings(T_LINE_& conf, const char* user) {
  // The setters take the path: right before them, the folder must be the
  // user's folder itself and the settings a file root may trust or not
  // there yet, never a link, a second name of a file elsewhere or another
  // account's file. (A user who swaps one in between this look and the
  // setter's open still wins that moment; the platform's setters replace
  // the file by a rename, which replaces a name rather than writing
  // through it.)
  T_USER_DIR_ dir;
  return dir.Open(user) && dir.Path_For_Settings(CONF_FILE_NAME, conf);
}

T_OUTCOME_ May_Sync_For(const char* user) {
  if (May_Act_For(user)) return OUTCOME_DONE;
  // A name su could misread has no config folder the app would use.
  return Is_User_Name_Usable(user) ? OUTCOME_ADMIN : OUTCOME_SETTINGS;
}
