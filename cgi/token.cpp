// The token action: runs the engine's token exchange in the user config
// folder and answers as a call of the page's script function.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "as_user.h"
#include "note.h"
#include "outside.h"
#include "paths.h"
#include "replies.h"
#include "tool.h"
#include "user_dir.h"
#include "user_name.h"
#include "vellora.h"

namespace {

constexpr char SCRIPT_HEADER[] = "Content-type: text/javascript; charset=utf-8\n\n";

// The token action answers with a call of the page's script function:
// header, callback name and "(", the body, ")".
void Begin_Script(const char* callback) {
  fputs(SCRIPT_HEADER, stdout);
  fputs(callback, stdout);
  fputc('(', stdout);
}

void End_Script() { fputc(')', stdout); }

// A refused parameter: the callback itself may be what was refused, so the
// body is wrapped with no name in front.
void Script_Message(const char* message) {
  Begin_Script("");
  printf(REPLY_MESSAGE, ERR_MISSING_PARAM, message);
  End_Script();
}

void Script_Failure(O_APP_CGI_AGENT& agent, const char* callback, T_OUTCOME_ outcome) {
  Begin_Script(callback);
  Print_Failure(agent, outcome);
  End_Script();
}

void Script_Json(const char* callback, T_JSON_* json) {
  Begin_Script(callback);
  Write_Json(json);
  End_Script();
}

// The callback is written into the page's script as it is: only a plain
// name (ASCII letters, digits, "_", "$", ".") can stand there harmlessly.
bool Is_Callback_Name(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '$' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// The exchange gets a minute; an engine that hangs is ended, its whole
// process group, and the exchange counts as not run.
constexpr int EXCHANGE_TIMEOUT_MS = 60 * 1000;

// Whether the exchange left an authorization the engine can use: a file
// root may trust, not empty, within the cap, and of the account the
// exchange ran as.
bool Left_Authorization(const T_USER_DIR_& dir, const T_RUN_AS_& as) {
  struct stat st;
  return dir.Look(GRIVE_AUTH_FILE, GRIVE_AUTH_MAX_SIZE, &st) == USER_ENTRY_FILE &&
         st.st_size > 0 && st.st_uid == (as.drop ? as.uid : geteuid());
}

// Runs the engine's token exchange in the user config folder, the code as
// one argument of its own: no shell reads it, so no byte of it needs
// escaping. OUTCOME_DONE only when the engine ended with success and left a
// usable authorization; OUTCOME_SETTINGS without the user config folder;
// otherwise OUTCOME_TOKEN_NOT_RUN (a refused code, a failed write of
// .grive, an engine that hung or could not start).
//
// The engine runs as the user, with the user's own rights: it removes and
// writes .grive in a folder the user owns, where a root engine would write
// through any link the user put there in time. Its authorization is then
// the user's from the start, and nobody else may read it (mask 077).
T_OUTCOME_ Exchange_Token(const char* user, const char* token) {
  T_USER_DIR_ dir;
  if (!dir.Open(user)) return OUTCOME_SETTINGS;
  // A code too long for one command line of the engine is not exchanged at
  // all, as when the exchange went through a command line.
  T_LINE_ engine, line;
  engine.Add(App_Bin_Dir()).Add(PROG_GRIVE);
  line.Add(engine.Text()).Add(" ").Add(GRIVE_OPT_TOKEN).Add(" ").Add(token);
  if (!engine.Ok() || !line.Ok()) return OUTCOME_TOKEN_NOT_RUN;
  T_RUN_AS_ as;
  if (!Run_As_For(user, &as)) return OUTCOME_TOKEN_NOT_RUN;
  T_CHILD_IO_ io;
  io.dir = dir.Fd();
  const char* const argv[] = {engine.Text(), GRIVE_OPT_TOKEN, token, nullptr};
  // The mask is the child's: it inherits it through the exec.
  const mode_t mask = umask(077);
  pid_t pid = Exec_As_User(as, io, argv);
  umask(mask);
  if (pid < 0) return OUTCOME_TOKEN_NOT_RUN;
  int status = 0;
  const bool ended = Wait_Bounded(pid, EXCHANGE_TIMEOUT_MS, &status) == 0;
  const bool linked = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return linked && Left_Authorization(dir, as) ? OUTCOME_DONE : OUTCOME_TOKEN_NOT_RUN;
}

}  // namespace

int Cgi_Token(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  const T_SESSION_USER_ user(agent);
  const char* token = agent.Get_Param("token");
  if (token == nullptr) {
    Script_Message(MSG_TOKEN_NULL);
    return 0;
  }
  const char* name = agent.Get_Param("name");
  if (name == nullptr || strcmp(name, user) != 0) {
    Script_Message(MSG_NAME_NULL);
    return 0;
  }
  const char* callback = agent.Get_Param("callback");
  if (callback == nullptr || !Is_Callback_Name(callback)) {
    Script_Message(MSG_CALLBACK_NULL);
    return 0;
  }
  // A folder that cannot be made is answered when the exchange opens it.
  if (Create_User_Config_Folder(user) != 0) Note_Failure(user, "the config folder was not made");
  T_OUTCOME_ outcome = Exchange_Token(user, token);
  if (outcome != OUTCOME_DONE) {
    Script_Failure(agent, callback, outcome);
    return 0;
  }
  Json_Dict_Add_Bool(reply.json, "success", 1);
  Script_Json(callback, reply.json);
  return 0;
}
