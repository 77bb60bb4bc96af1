// vellora-cgi: the app page's endpoint. One run serves one request: it
// settles who is asking, hands the request to the handler of its action, and
// that handler writes the one reply. Each action lives in a file of its own;
// this file is the entry and the table that joins them.
#include <stdio.h>
#include <string.h>

#include "replies.h"
#include "vellora.h"

namespace {

struct T_ACTION_ {
  const char* act;
  int (*handler)(O_APP_CGI_AGENT&);
};

const T_ACTION_ ACTIONS[] = {
    {"status", Cgi_Status},
    {"token", Cgi_Token},
    {"folder", Cgi_Folder},
    {"paused", Cgi_Paused},
    {"unlink", Cgi_Unlink},
    {"folders", Cgi_Folders},
};

const T_ACTION_* Find_Action(const char* act) {
  for (const T_ACTION_& row : ACTIONS) {
    if (strcmp(row.act, act) == 0) return &row;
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
