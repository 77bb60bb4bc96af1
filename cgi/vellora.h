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
// A reply made by the endpoint's own writer, written byte for byte.
class T_JSON_WRITER_;
void Reply_Text(O_APP_CGI_AGENT& agent, const T_JSON_WRITER_& writer);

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

// One user's actions must not interleave: two folder choices at once would
// leave two schedule entries, and settings naming a folder and mode that
// nobody asked for. An action holds the user's settings lock across its
// whole change of settings, schedule and runs. Anyone able to open the user
// config folder can hold that lock, so it is waited for a bounded time; an
// action that does not get it changes nothing and answers 5006.
constexpr int USER_LOCK_WAIT_MS = 5000;

struct T_USER_LOCK_ {
  explicit T_USER_LOCK_(const T_LINE_& conf)
      : handle(conf.Ok() ? Lock_Conf_File(conf.Text(), USER_LOCK_WAIT_MS) : -1) {}
  T_USER_LOCK_(const T_USER_LOCK_&) = delete;
  T_USER_LOCK_& operator=(const T_USER_LOCK_&) = delete;
  ~T_USER_LOCK_() {
    if (handle >= 0) Unlock_Conf_File(handle);
  }
  bool Held() const { return handle >= 0; }
  int handle;
};

// Ends the user's running pass, then removes the entries that would start
// the next. 0, or the error code of the reply when the entries could not be
// removed.
int Unschedule(const char* user);
// Registers the user's entry for the folder and mode and starts a first run.
// 0, or the error code of the reply when the entry could not be registered:
// the user is then recorded as paused, which is what a user without an
// entry is.
int Schedule(const char* user, const T_LINE_& conf, const char* phy, const char* sync);

#endif
