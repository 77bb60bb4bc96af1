// The handlers of vellora-cgi, one per action, and the reply helpers they
// share. The entry and its action table are in vellora.cpp; each action has
// a file of its own.
#ifndef VELLORA_CGI_VELLORA_H
#define VELLORA_CGI_VELLORA_H

#include "cgi_agent.h"
#include "line.h"
#include "names.h"
#include "platform.h"

// ---- Handlers: each writes the whole reply, header included ----------------
int Cgi_Status(O_APP_CGI_AGENT& agent);
int Cgi_Token(O_APP_CGI_AGENT& agent);
int Cgi_Folder(O_APP_CGI_AGENT& agent);
int Cgi_Paused(O_APP_CGI_AGENT& agent);
int Cgi_Unlink(O_APP_CGI_AGENT& agent);
// The folder picker's listing: shares, or the folders inside one folder.
int Cgi_Folders(O_APP_CGI_AGENT& agent);

// ---- Replies ----------------------------------------------------------------
// Every reply but the token action's goes out under the JSON content-type
// header, printed once, right before the body.
void Reply_Session_Error(O_APP_CGI_AGENT& agent);
void Reply_Message(O_APP_CGI_AGENT& agent, int code, const char* message);
void Reply_Code(O_APP_CGI_AGENT& agent, int code);
// Writes the builder's text byte for byte: it is never used as a format.
void Write_Json(T_JSON_* json);
void Reply_Json(O_APP_CGI_AGENT& agent, T_JSON_* json);

// The reply object of one handler, released on every way out.
struct T_REPLY_OBJECT_ {
  T_JSON_* json = Json_Dict_Init();
  T_REPLY_OBJECT_() = default;
  T_REPLY_OBJECT_(const T_REPLY_OBJECT_&) = delete;
  T_REPLY_OBJECT_& operator=(const T_REPLY_OBJECT_&) = delete;
  ~T_REPLY_OBJECT_() { Json_Free(json); }
};

// "success": true as the only key, under the content-type header.
void Reply_Success(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply);

// ---- Shared steps of the actions ---------------------------------------------
// The session user name in a working buffer of 129 bytes.
void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]);
// Runs a finished line unchanged; a line that did not fit is never run.
int Run_Line(const T_LINE_& line);
// The user settings file's path in conf, when the user config folder exists.
bool Find_Settings(T_LINE_& conf, const char* user);
// The running pass goes first, then the entries that would start the next.
void Stop_And_Unschedule(const char* user);
// The endpoint, the wrapper runs and the run-error recorder rewrite the
// settings file under different accounts; each of them must be able to.
void Open_Settings_To_All(const T_LINE_& conf);

#endif
