// The handlers of vellora-cgi, one per action, and the reply helpers they
// share. The entry and its action table are in vellora.cpp; each action has
// a file of its own.
#ifndef VELLORA_CGI_VELLORA_H
#define VELLORA_CGI_VELLORA_H

#include <stdint.h>

#include "cgi_agent.h"
#include "line.h"
#include "names.h"
#include "platform.h"
#include "user_lock.h"

// ---- Handlers: each writes the whole reply, header included ----------------
int Cgi_Status(O_APP_CGI_AGENT& agent);
int Cgi_Token(O_APP_CGI_AGENT& agent);
int Cgi_Folder(O_APP_CGI_AGENT& agent);
int Cgi_Paused(O_APP_CGI_AGENT& agent);
int Cgi_Unlink(O_APP_CGI_AGENT& agent);
// The folder picker's listing: shares, or the folders inside one folder.
int Cgi_Folders(O_APP_CGI_AGENT& agent);
// One pass now, for a user whose sync is set up and not paused.
int Cgi_Run(O_APP_CGI_AGENT& agent);
// The user's kept passes, newest first, and the newest log's end.
int Cgi_History(O_APP_CGI_AGENT& agent);
int Cgi_Log(O_APP_CGI_AGENT& agent);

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
// The reply of an action that ends with an error code: 0 is success, any
// other code its code-only error reply.
void Reply_Outcome(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply, int code);

// ---- Shared steps of the actions ---------------------------------------------
// The session user name in a working buffer of 129 bytes.
void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]);
// Runs a finished line unchanged; a line that did not fit is never run.
int Run_Line(const T_LINE_& line);
// The plain file tests answer 1 for a regular file and -2 for nothing there.
constexpr int FILE_THERE = 1;
constexpr int NOTHING_THERE = -2;
// A path that could not be looked at.
constexpr int ENTRY_NOT_EXAMINED = -3;
// A link, anything but a regular file, or a file over the size allowed.
constexpr int ENTRY_UNUSABLE = -1;

// What stands under name in the user config folder, looked at through the
// folder's descriptor without following a link: root never works by path
// where a user can put a link. FILE_THERE only for a
// regular file of at most max_size bytes; NOTHING_THERE also when there is
// no folder.
int User_Entry(const char* user, const char* name, int64_t max_size);

// The user settings file's path in conf, when the user config folder exists
// and the settings are a regular file or not there.
bool Find_Settings(T_LINE_& conf, const char* user);
// The physical path of the stored sync folder in phy, when the folder is
// set, maps to a path and is an existing folder.
bool Find_Sync_Folder(const T_LINE_& conf, char** phy);

// ---- One action's change: the user's lock, the settings, the schedule --------
//
// An action's outcome is whole: after its reply the settings and the
// schedule agree (an unpaused user with a usable folder has exactly one
// entry, for that folder and mode; a paused user has none). The settings
// are changed first, paused, before the schedule; "not paused" is written
// last, once the entry is there. So an action killed at any point leaves
// the settings and the schedule agreeing, or a paused user with an entry
// (whose scheduled passes end at once as skipped, and which the next
// service start removes). When a schedule step fails, the settings are put
// back, or the user stays paused with no entry. The README lists the state
// each failure leaves.

// Takes the user's lock (user_lock.h) for an action. 0, or the error code of
// the reply: the lock was not got in time, or the user's folder is gone.
int Lock_User(T_USER_LOCK_& lock, const char* user);

// The user's settings as they were when the action read them, and as it
// changes them. Both lists are released on every way out.
class T_SETTINGS_CHANGE_ {
 public:
  T_SETTINGS_CHANGE_() = default;
  T_SETTINGS_CHANGE_(const T_SETTINGS_CHANGE_&) = delete;
  T_SETTINGS_CHANGE_& operator=(const T_SETTINGS_CHANGE_&) = delete;
  ~T_SETTINGS_CHANGE_();

  // Reads the settings file; a missing file reads as one empty section.
  // False when it is there but cannot be read: nothing may replace it then.
  bool Read(const T_LINE_& conf);
  // Set a key in the new settings; false when it cannot be set.
  bool Set(const char* key, const char* value);
  bool Set_Boolean(const char* key, int value);
  bool Set_Integer(const char* key, int64_t value);
  // Writes the new settings in one rewrite; true when they are in the file.
  bool Write();
  // Puts the settings back as they were read.
  bool Restore();

 private:
  const T_LINE_* m_conf = nullptr;
  bool m_had_file = false;
  T_STR_SECT_NODE_* m_old = nullptr;
  T_STR_SECT_NODE_* m_new = nullptr;
};

// Ends the user's running pass, then removes the entries that would start
// the next. 0, or the error code of the reply when the entries could not be
// removed (the schedule is then as it was).
int Unschedule(const char* user);
// Registers the user's entry for the folder and mode and starts a first run.
// 0 when the schedule holds the entry, or the error code of the reply (no
// entry, no run).
int Schedule(const char* user, const char* phy, const char* sync);
// The last steps of a change that ends unpaused, with the new settings
// written paused and no entry left: registers the entry, starts the first
// pass and writes "not paused". 0, or the error code of the reply: the user
// then stays paused with no entry.
int Schedule_Then_Unpause(T_SETTINGS_CHANGE_& settings, const char* user, const char* phy,
                          const char* sync);

#endif
