// The authorization address handed to an account that is not linked yet.
#ifndef VELLORA_CGI_AUTH_URL_H
#define VELLORA_CGI_AUTH_URL_H

// The provider's consent page for the user name, in url (PATH_BUF_SIZE
// bytes). The name comes back in "state" as it is written; the JSON builder
// makes it safe in the reply. Empty when the address would not fit.
void Get_Url(const char* user_name, char* url);

#endif
