// The least a program of the platform's pages can start with: it links the
// four platform libraries the endpoint links, as a plain program links them,
// and builds the request agent, the first thing the endpoint does. What the
// endpoint's start costs beyond this is the app's own. tools/start-cost runs
// it; it prints nothing.
#include "cgi_agent.h"

int main() {
  O_APP_CGI_AGENT agent(0);
  return agent.m_User_Name[0] == '\0' ? 0 : 1;
}
