// The handlers of vellora-cgi, one per action, and the helpers they share
// with the rest of the endpoint.
#ifndef VELLORA_CGI_VELLORA_H
#define VELLORA_CGI_VELLORA_H

class O_APP_CGI_AGENT;

#endif
