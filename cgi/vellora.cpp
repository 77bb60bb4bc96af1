// vellora-cgi: the app page's endpoint. One run serves one request: it
// settles who is asking, hands the request to the handler of its action, and
// that handler writes the one reply.
#include <stdio.h>
#include <string.h>

#include "cgi_agent.h"
#include "line.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "replies.h"
#include "vellora.h"

namespace {

// ---- Replies -------------------------------------------------------------
// Every reply but the token action's goes out under the JSON content-type
// header, printed once, right before the body.

void Reply_Session_Error(O_APP_CGI_AGENT& agent) {
  agent.Print_Content_Type_Header();
  fputs(REPLY_SESSION, stdout);
}

void Reply_Message(O_APP_CGI_AGENT& agent, int code, const char* message) {
  agent.Print_Content_Type_Header();
  printf(REPLY_MESSAGE, code, message);
}

void Reply_Code(O_APP_CGI_AGENT& agent, int code) {
  agent.Print_Content_Type_Header();
  printf(REPLY_CODE, code);
}

// Writes the builder's text byte for byte: it is never used as a format.
void Write_Json(T_JSON_* json) {
  const char* text = Json_To_String(json);
  fwrite(text, 1, strlen(text), stdout);
}

void Reply_Json(O_APP_CGI_AGENT& agent, T_JSON_* json) {
  agent.Print_Content_Type_Header();
  Write_Json(json);
}

// ---- Paths -----------------------------------------------------------------

// The session user name in a working buffer of 129 bytes.
void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]) {
  snprintf(user, sizeof user, "%s", agent.m_User_Name);
}

// The user config folder: the app etc directory followed by the user name.
T_LINE_& User_Folder(T_LINE_& line, const char* user) {
  line.Clear();
  return line.Add(App_Etc_Dir()).Add(user);
}

// A file in the user config folder.
T_LINE_& User_File(T_LINE_& line, const char* user, const char* name) {
  return User_Folder(line, user).Add("/").Add(name);
}

// ---- Status ----------------------------------------------------------------

// ---- Actions ---------------------------------------------------------------

// ---- The action table --------------------------------------------------

struct T_ACTION_ {
  const char* act;
  int (*handler)(O_APP_CGI_AGENT&);
};

const T_ACTION_ ACTIONS[] = {
    {nullptr, nullptr},
};

const T_ACTION_* Find_Action(const char* act) {
  for (const T_ACTION_& row : ACTIONS) {
    if (row.act != nullptr && strcmp(row.act, act) == 0) return &row;
  }
  return nullptr;
}

int Serve(O_APP_CGI_AGENT& agent) {
  if (agent.Get_Param("sid") != nullptr && agent.Revive_Session(0, APP_NAME) != 0) {
    Reply_Session_Error(agent);
    return 0;
  }
  if (agent.m_User_Name[0] == '\0') {
    Reply_Session_Error(agent);
    return 0;
  }
  const char* act = agent.Get_Param("act");
  if (act == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_ACT_NULL);
    return 0;
  }
  const T_ACTION_* action = Find_Action(act);
  if (action == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_UNKNOWN_ACT);
    return 0;
  }
  action->handler(agent);
  return 0;
}

}  // namespace

int main() {
  O_APP_CGI_AGENT agent(0);
  Serve(agent);
  fflush(stdout);
  return 0;
}
