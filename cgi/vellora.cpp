// vellora-cgi: the app page's endpoint. One run serves one request: it
// settles who is asking, hands the request to the handler of its action, and
// that handler writes the one reply. Each action lives in a file of its own;
// this file is the entry and the table that joins them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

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

// ---- Where the request comes from ------------------------------------------
// The page is served to a browser that also visits other sites, and such a
// site can make the browser send a request here with the user's credentials
// (a link, a form, an image). The browser tells us where a request comes
// from; whatever it marks as another origin's is refused. A request that no
// browser marked (a script, the app's own tools) carries neither header.

// A host and its port as a header writes them. The port is 0 where none is
// written.
struct T_AUTHORITY_ {
  const char* host = nullptr;  // not terminated: host_len bytes
  size_t host_len = 0;
  long port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port", and nothing else. An empty
// port counts as none written.
bool Parse_Authority(const char* text, T_AUTHORITY_& out) {
  const char* end_of_host;
  if (text[0] == '[') {
    end_of_host = strchr(text, ']');
    if (end_of_host == nullptr) return false;
    ++end_of_host;
  } else {
    end_of_host = text + strcspn(text, ":");
  }
  out.host = text;
  out.host_len = (size_t)(end_of_host - text);
  if (out.host_len == 0 || strcspn(text, "/?#@ \t") < out.host_len) return false;
  out.port = 0;
  if (*end_of_host == '\0') return true;
  if (*end_of_host != ':') return false;
  const char* digits = end_of_host + 1;
  if (*digits == '\0') return true;
  size_t n = strspn(digits, "0123456789");
  if (n != strlen(digits) || n > 5) return false;
  out.port = strtol(digits, nullptr, 10);
  return out.port > 0 && out.port <= 65535;
}

// An Origin header, "scheme://host[:port]", its port filled in from the
// scheme where none is written. "null" (a sandboxed frame, a redirect
// across sites, a local file) is nobody's origin.
bool Parse_Origin(const char* text, T_AUTHORITY_& origin) {
  static const struct {
    const char* scheme;
    long port;
  } SCHEMES[] = {{"http", 80}, {"https", 443}};
  for (const auto& row : SCHEMES) {
    size_t n = strlen(row.scheme);
    if (strncasecmp(text, row.scheme, n) != 0 || strncmp(text + n, "://", 3) != 0) continue;
    if (!Parse_Authority(text + n + 3, origin)) return false;
    if (origin.port == 0) origin.port = row.port;
    return true;
  }
  return false;
}

// The appliance's HTTPS front hands requests on to the web server as plain
// HTTP, so the scheme the CGI sees says nothing of the page's. What the
// browser was talking to is the Host header: the same host, and the port it
// names or, where it names none, either of the two standard ports.
bool Is_Own_Origin(const char* text) {
  const char* host_header = getenv("HTTP_HOST");
  T_AUTHORITY_ host, origin;
  if (host_header == nullptr || !Parse_Authority(host_header, host) || !Parse_Origin(text, origin)) {
    return false;
  }
  if (host.host_len != origin.host_len || strncasecmp(host.host, origin.host, host.host_len) != 0) {
    return false;
  }
  if (host.port != 0) return origin.port == host.port;
  return origin.port == 80 || origin.port == 443;
}

// A browser that sends Sec-Fetch-Site knows where the request comes from
// better than any header we could compare (a front may rewrite Host): it
// alone decides. "same-origin": our own page; "none": the user typed or
// bookmarked the address. "same-site" is refused: another service of the
// appliance, on another port or name, is another origin. Without it, the
// Origin header is compared with Host; a request with neither (a script,
// the app's own tools) was marked by no browser.
bool Is_From_Own_Page() {
  const char* site = getenv("HTTP_SEC_FETCH_SITE");
  if (site != nullptr) return strcmp(site, "same-origin") == 0 || strcmp(site, "none") == 0;
  const char* origin = getenv("HTTP_ORIGIN");
  return origin == nullptr || Is_Own_Origin(origin);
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
