// vellora-cgi: the app page's endpoint. One run serves one request: it
// settles who is asking, hands the request to the handler of its action, and
// that handler writes the one reply. Each action lives in a file of its own;
// this file is the entry and the table that joins them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "origin.h"
#include "replies.h"
#include "vellora.h"

namespace {

// Which methods an action answers. One that changes anything answers only
// POST: a browser sends GET for links, images and prefetches that another
// site can plant, and those requests carry no body and often no Fetch
// headers to tell us where they come from.
enum T_METHODS_ { GET_OR_POST, POST_ONLY };

struct T_ACTION_ {
  const char* act;
  int (*handler)(O_APP_CGI_AGENT&);
  T_METHODS_ methods;
};

const T_ACTION_ ACTIONS[] = {
    {"status", Cgi_Status, GET_OR_POST},
    {"token", Cgi_Token, POST_ONLY},
    {"folder", Cgi_Folder, POST_ONLY},
    {"paused", Cgi_Paused, POST_ONLY},
    {"unlink", Cgi_Unlink, POST_ONLY},
    {"folders", Cgi_Folders, GET_OR_POST},
    {"run", Cgi_Run, POST_ONLY},
    {"history", Cgi_History, GET_OR_POST},
    {"log", Cgi_Log, GET_OR_POST},
};

const T_ACTION_* Find_Action(const char* act) {
  for (const T_ACTION_& row : ACTIONS) {
    if (strcmp(row.act, act) == 0) return &row;
  }
  return nullptr;
}

// Without REQUEST_METHOD no web server started us (a script, the app's own
// tools), and nothing a browser sends can reach us that way.
bool Method_Allowed(const T_ACTION_& action) {
  if (action.methods == GET_OR_POST) return true;
  const char* method = getenv("REQUEST_METHOD");
  return method == nullptr || strcmp(method, "POST") == 0;
}

// A web server ends the CGI of a request whose client went away with
// SIGTERM (SIGHUP, or SIGPIPE at the reply, in others). An action cut there
// would leave its change half made, so while one runs these signals are
// caught and let go: the change ends whole, and its reply goes nowhere. Caught,
// not ignored: a caught signal is the default again in every program the
// action starts, so a pass it starts can still be stopped. SIGKILL still
// ends us anywhere; each action is ordered for that (the README's "Every
// action whole").
void Note_Signal(int) {}

void Defer_Stop_Signals() {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = Note_Signal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  static const int STOPS[] = {SIGTERM, SIGHUP, SIGPIPE};
  for (int sig : STOPS) sigaction(sig, &act, nullptr);
}

int Serve(O_APP_CGI_AGENT& agent) {
  // Settled before anything else: a refused request must change nothing,
  // and it is answered as one without a session.
  if (!Is_From_Own_Page()) {
    Reply_Session_Error(agent);
    return 0;
  }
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
  // Refused like a request from another site: it changes nothing.
  if (!Method_Allowed(*action)) {
    Reply_Session_Error(agent);
    return 0;
  }
  // The actions that change anything are those that answer POST alone.
  if (action->methods == POST_ONLY) Defer_Stop_Signals();
  action->handler(agent);
  return 0;
}

}  // namespace

int main() {
  // A web server may start us with SIGCHLD ignored; then no child could be
  // waited for, and every command would seem to have failed.
  signal(SIGCHLD, SIG_DFL);
  O_APP_CGI_AGENT agent(0);
  Serve(agent);
  fflush(stdout);
  return 0;
}
