// A step that failed without changing the reply: one line on standard
// error, which the web server keeps in its error log. The reply alone
// speaks to the page; this line is for whoever looks after the appliance.
#ifndef VELLORA_CGI_NOTE_H
#define VELLORA_CGI_NOTE_H

// "vellora-cgi: <user>: <what>".
void Note_Failure(const char* user, const char* what);

#endif
