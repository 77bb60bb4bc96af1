// The handlers of vellora-cgi, one per action, and the steps they share. The
// entry and its action table are in vellora.cpp; each action has a file of
// its own.
#ifndef VELLORA_CGI_VELLORA_H
#define VELLORA_CGI_VELLORA_H

#include <stdint.h>

#include "cgi_agent.h"
#include "line.h"
#include "names.h"
#include "outcome.h"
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

// ---- Replies (reply.cpp) ------------------------------------------------------
// Every reply but the token action's goes out under the JSON content-type
// header, printed once, right before the body.
void Reply_Session_Error(O_APP_CGI_AGENT& agent);
void Reply_Message(O_APP_CGI_AGENT& agent, int code, const char* message);
// The request parameter name, or nullptr once the message error reply (5302
// with message) has been written for its absence.
const char* Need_Param(O_APP_CGI_AGENT& agent, const char* name, const char* message);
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
// The code-only error reply of an outcome other than OUTCOME_DONE; when the
// request asks (explain=1) and the code is 5006, it names the outcome too:
// { "success": false, "error_code": 5006, "reason": "<word>" }.
void Print_Failure(O_APP_CGI_AGENT& agent, T_OUTCOME_ outcome);
// The same under the content-type header.
void Reply_Failure(O_APP_CGI_AGENT& agent, T_OUTCOME_ outcome);
// The reply of an action: success for OUTCOME_DONE, else its failure.
void Reply_Outcome(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply, T_OUTCOME_ outcome);

// ---- What an action looks up of its user (user_files.cpp) ---------------------
// The session user name, copied into a working buffer of 129 bytes when the
// handler starts.
class T_SESSION_USER_ {
 public:
  explicit T_SESSION_USER_(O_APP_CGI_AGENT& agent);
  T_SESSION_USER_(const T_SESSION_USER_&) = delete;
  T_SESSION_USER_& operator=(const T_SESSION_USER_&) = delete;
  operator const char*() const { return m_name; }

 private:
  char m_name[USER_NAME_MAX + 1];
};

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
// Whether a pass may ever go as the user: OUTCOME_DONE, OUTCOME_ADMIN for
// an account at uid 0, OUTCOME_SETTINGS for a name that names no config
// folder of the app's.
T_OUTCOME_ May_Sync_For(const char* user);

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

// The first look of an action that changes the user's sync: the account may
// sync (when the change starts passes: OUTCOME_ADMIN otherwise) and the
// settings file's path is in conf (OUTCOME_SETTINGS otherwise).
T_OUTCOME_ Settings_For_Change(const char* user, bool starts_passes, T_LINE_& conf);
// Takes the user's lock (user_lock.h) for an action: OUTCOME_DONE, or
// OUTCOME_BUSY (not got in time) or OUTCOME_SETTINGS (the folder is gone).
T_OUTCOME_ Lock_User(T_USER_LOCK_& lock, const char* user);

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
  // Puts the settings back as they were read; true when they are. A
  // failure is noted (note.h): the action's outcome is already decided.
  bool Restore();

 private:
  const T_LINE_* m_conf = nullptr;
  bool m_had_file = false;
  T_STR_SECT_NODE_* m_old = nullptr;
  T_STR_SECT_NODE_* m_new = nullptr;
};

// The end of every action that changes the user's sync: unless an earlier
// look refused it (outcome), takes the user's lock, makes the change while
// holding it, and replies with what came of it.
template <typename T_CHANGE_>
void Reply_Change(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply, const char* user,
                  T_OUTCOME_ outcome, T_CHANGE_ change) {
  T_USER_LOCK_ lock;
  if (outcome == OUTCOME_DONE) outcome = Lock_User(lock, user);
  if (outcome == OUTCOME_DONE) outcome = change();
  Reply_Outcome(agent, reply, outcome);
}

// Ends the user's running pass, then removes the entries that would start
// the next. OUTCOME_DONE, or OUTCOME_SCHEDULE when the entries could not be
// removed (the schedule is then as it was).
T_OUTCOME_ Unschedule(const char* user);
// Registers the user's entry for the folder and mode and starts a first run.
// OUTCOME_DONE when the schedule holds the entry, or OUTCOME_SCHEDULE (no
// entry, no run).
T_OUTCOME_ Schedule(const char* user, const char* phy, const char* sync);
// The last steps of a change that ends unpaused, with the new settings
// written paused and no entry left: registers the entry, starts the first
// pass and writes "not paused". OUTCOME_DONE, or the failure: the user then
// stays paused with no entry.
T_OUTCOME_ Schedule_Then_Unpause(T_SETTINGS_CHANGE_& settings, const char* user, const char* phy,
                                 const char* sync);

#endif
