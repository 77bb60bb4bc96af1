// vellora-cgi: the app page's endpoint. One run serves one request: it
// settles who is asking, hands the request to the handler of its action, and
// that handler writes the one reply.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cgi_agent.h"
#include "line.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "replies.h"
#include "tool.h"
#include "user_name.h"
#include "vellora.h"

namespace {

// ---- Replies -------------------------------------------------------------
// Every reply but the token action's goes out under the JSON content-type
// header, printed once, right before the body.

void Reply_Session_Error(O_APP_CGI_AGENT& agent) {
  agent.Print_Content_Type_Header();
  fputs(REPLY_SESSION, stdout);
}

void Reply_Message(O_APP_CGI_AGENT& agent, int code, const char* message) {
  agent.Print_Content_Type_Header();
  printf(REPLY_MESSAGE, code, message);
}

void Reply_Code(O_APP_CGI_AGENT& agent, int code) {
  agent.Print_Content_Type_Header();
  printf(REPLY_CODE, code);
}

// Writes the builder's text byte for byte: it is never used as a format.
void Write_Json(T_JSON_* json) {
  const char* text = Json_To_String(json);
  fwrite(text, 1, strlen(text), stdout);
}

void Reply_Json(O_APP_CGI_AGENT& agent, T_JSON_* json) {
  agent.Print_Content_Type_Header();
  Write_Json(json);
}

// ---- Paths -----------------------------------------------------------------

// The session user name in a working buffer of 129 bytes.
void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]) {
  snprintf(user, sizeof user, "%s", agent.m_User_Name);
}

// The user config folder: the app etc directory followed by the user name.
T_LINE_& User_Folder(T_LINE_& line, const char* user) {
  line.Clear();
  return line.Add(App_Etc_Dir()).Add(user);
}

// A file in the user config folder.
T_LINE_& User_File(T_LINE_& line, const char* user, const char* name) {
  return User_Folder(line, user).Add("/").Add(name);
}

// ---- Status ----------------------------------------------------------------

// The plain file tests answer 1 for a regular file and -2 for nothing there.
constexpr int FILE_THERE = 1;
constexpr int NOTHING_THERE = -2;
// A file test whose path could not even be built: it cannot be examined.
constexpr int NOT_EXAMINED = -3;

// The engine's account status query prints the account name and four
// storage figures, one per line.
constexpr int ACCOUNT_LINES = 5;
// An account line holds at most 4094 characters and its line feed.
constexpr int ACCOUNT_LINE_SIZE = 4095;
const char* const ACCOUNT_KEYS[ACCOUNT_LINES] = {"name", "total", "used", "used_aggr",
                                                 "used_trash"};

// The provider's scopes for the e-mail address, the profile and the drive.
const char* const AUTH_SCOPES[] = {"/auth/userinfo.email", "/auth/userinfo.profile",
                                   "/auth/drive"};

struct T_USER_SETTINGS_ {
  int paused = 0;
  int32_t error = 0;
  char folder[PATH_BUF_SIZE] = "";
  char sync[PATH_BUF_SIZE] = "";
};

void Reply_File_Test_Failed(O_APP_CGI_AGENT& agent, int result) {
  agent.Print_Content_Type_Header();
  printf(REPLY_RESULT, ERR_FILE_TEST, MSG_FILE_TEST_FAILED, result);
}

int Test_User_File(const char* user, const char* name) {
  T_LINE_ path;
  if (!User_File(path, user, name).Ok()) return NOT_EXAMINED;
  return Is_Regular_File(path.Text());
}

// A new user starts paused, with no sync folder.
void Write_Default_Settings(const char* conf) {
  T_STR_SECT_NODE_* list = nullptr;
  Create_Sect_Node(&list, CONF_SECTION);
  if (list == nullptr) return;
  Set_Sect_Boolean_Value(list, CONF_SECTION, KEY_PAUSED, 1);
  Set_Sect_String_Value(list, CONF_SECTION, KEY_FOLDER, "");
  Write_Conf_File(conf, list);
  Release_Sect_List(list);
}

void Read_Settings(const char* conf, T_USER_SETTINGS_& settings) {
  Get_Conf_File_Boolean_Value(conf, CONF_SECTION, KEY_PAUSED, &settings.paused);
  Get_Conf_File_Integer_Value(conf, CONF_SECTION, KEY_ERROR, &settings.error);
  int size = sizeof settings.folder;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_FOLDER, settings.folder, &size);
  size = sizeof settings.sync;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_SYNC, settings.sync, &size);
}

// In the address, ":" and "/" of an embedded address are escaped; nothing
// else is.
void Add_Address_Encoded(T_LINE_& line, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':') {
      line.Add("%3A");
    } else if (*p == '/') {
      line.Add("%2F");
    } else {
      line.Add_Bytes(p, 1);
    }
  }
}

// The provider's consent page for the session user. The user name comes back
// in "state" as it is written; the JSON builder makes it safe in the reply.
void Get_Url(O_APP_CGI_AGENT& agent, char* url) {
  T_LINE_ line;
  line.Add(VELLORA_AUTH_SCHEME).Add("://").Add(VELLORA_AUTH_HOST).Add("/o/oauth2/auth?scope=");
  for (const char* scope : AUTH_SCOPES) {
    Add_Address_Encoded(line, "https://");
    Add_Address_Encoded(line, VELLORA_API_HOST);
    Add_Address_Encoded(line, scope);
    line.Add("+");
  }
  line.Add("&redirect_uri=");
  Add_Address_Encoded(line, VELLORA_REDIRECT_URI);
  line.Add("&response_type=code&client_id=").Add(VELLORA_CLIENT_ID);
  line.Add("&access_type=offline&approval_prompt=force&state=name%3D").Add(agent.m_User_Name);
  // Only build settings of absurd length overflow it; then no address at
  // all rather than a cut one.
  snprintf(url, PATH_BUF_SIZE, "%s", line.Ok() ? line.Text() : "");
}

// Runs the engine's account status query in the user config folder and reads
// the first five lines of its output, each without its line feed; a longer
// line comes in pieces. True when the engine ended with status 0.
bool Query_Account(const char* user, char (&lines)[ACCOUNT_LINES][ACCOUNT_LINE_SIZE]) {
  T_LINE_ folder, command;
  User_Folder(folder, user);
  // The engine runs even where the folder cannot be entered; it then fails
  // by itself.
  command.Add("cd ").Add_Quoted(folder.Text()).Add(" 2>/dev/null; exec ");
  Add_Program(command, PROG_GRIVE).Add(" ").Add(GRIVE_OPT_STATUS);
  for (auto& line : lines) line[0] = '\0';
  if (!folder.Ok() || !command.Ok()) return false;
  FILE* out = popen(command.Text(), "r");
  if (out == nullptr) return false;
  for (auto& line : lines) {
    if (fgets(line, sizeof line, out) == nullptr) break;
    size_t len = strlen(line);
    if (len > 0) line[len - 1] = '\0';
  }
  return pclose(out) == 0;
}

// "token" and, for an account whose query works, its name and quota as the
// engine printed them. True when the query failed.
bool Add_Account(T_JSON_* json, const char* user) {
  char lines[ACCOUNT_LINES][ACCOUNT_LINE_SIZE];
  if (!Query_Account(user, lines)) {
    Json_Dict_Add_Str(json, "token", "false");
    return true;
  }
  Json_Dict_Add_Str(json, "token", "true");
  for (int i = 0; i < ACCOUNT_LINES; ++i) Json_Dict_Add_Str(json, ACCOUNT_KEYS[i], lines[i]);
  return false;
}

bool Is_Sync_Folder_Usable(const char* folder) {
  if (folder[0] == '\0') return false;
  char* phy = nullptr;
  if (Get_Phy_Path(folder, &phy) != 0) return false;
  int usable = 0;
  Check_Folder(phy, &usable);
  return usable != 0;
}

// Whether the log of the last ended run holds a line that begins with
// "Finished!": the newest log while no run is active, the second newest
// while one writes the newest. Without that log nothing is known to have
// finished. ls runs inside the folder with -q, so a name holding a line feed
// comes out altered and names no file, instead of splitting into a name
// that may be another log; the name reaches cut as one word. grep holds a
// whole line in memory, so it only sees the first nine characters of each:
// a log line of any length costs no more than a short one.
bool Last_Run_Finished(const char* user, bool idle) {
  T_LINE_ folder, line;
  User_Folder(folder, user);
  line.Add("cd ").Add_Quoted(folder.Text()).Add(" 2>/dev/null || exit 1; log=$(ls -1tdq -- ");
  line.Add(RUN_LOG_PREFIX).Add("* 2>/dev/null | ").Add(idle ? "head -1" : "sed -n 2p");
  line.Add("); [ -f \"$log\" ] || exit 1; cut -c1-9 -- \"$log\" | grep -q '^Finished!'");
  if (!folder.Ok() || !line.Ok()) return false;
  int status = 1;
  if (Execute_Command(status, "%s", line.Text()) < 0) return false;
  return status != 1;
}

void Add_Status_Error(T_JSON_* json, int code) {
  Json_Dict_Add_Str(json, "status", "error");
  Json_Dict_Add_Int(json, "err_msg", code);
}

// A paused user's state comes from the run-error recorder's "error"; a value
// it does not write gives no state at all.
void Add_Paused_Status(T_JSON_* json, int32_t error) {
  switch (error) {
    case RUN_ERROR_NONE: Json_Dict_Add_Str(json, "status", "stop"); break;
    case RUN_ERROR_DISK_FULL: Add_Status_Error(json, ERR_DISK_FULL); break;
    case RUN_ERROR_FAILED: Add_Status_Error(json, ERR_RUN_FAILED); break;
    default: break;
  }
}

// A run under way shows its progress; otherwise the last pass either came to
// its end or did not.
void Add_Run_Status(T_JSON_* json, const char* user) {
  int remaining = -1;
  int total = -1;
  bool not_finished = false;
  if (Is_Grive_Idle(user) <= 0) {
    Json_Dict_Add_Str(json, "status", "sync");
    Check_File_Number(user, remaining, total, not_finished);
    Json_Dict_Add_Int(json, "file_sum", total);
    // The counts come from the log as 32-bit values and wrap as such.
    Json_Dict_Add_Int(json, "file_sync_end", (int32_t)((uint32_t)total - (uint32_t)remaining));
    return;
  }
  Check_File_Number(user, remaining, total, not_finished);
  if (not_finished) {
    Add_Status_Error(json, ERR_NOT_FINISHED);
  } else {
    Json_Dict_Add_Str(json, "status", "idle");
  }
}

int Cgi_Status(O_APP_CGI_AGENT& agent) {
  T_JSON_* json = Json_Dict_Init();
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  Create_User_Config_Folder(user);

  T_LINE_ conf;
  User_File(conf, user, CONF_FILE_NAME);
  int result = Test_User_File(user, CONF_FILE_NAME);
  if (result == NOTHING_THERE) {
    Write_Default_Settings(conf.Text());
  } else if (result != FILE_THERE) {
    Reply_File_Test_Failed(agent, result);
    Json_Free(json);
    return 0;
  }
  Json_Dict_Add_Bool(json, "success", 1);
  Json_Dict_Add_Bool(json, "r55", Test_User_File(user, R55_MARKER_FILE) == FILE_THERE);

  bool engine_failed = false;
  result = Test_User_File(user, GRIVE_AUTH_FILE);
  if (result == NOTHING_THERE) {
    char url[PATH_BUF_SIZE];
    Get_Url(agent, url);
    Json_Dict_Add_Str(json, "token", "");
    Json_Dict_Add_Str(json, "url", url);
  } else if (result == FILE_THERE) {
    engine_failed = Add_Account(json, user);
  } else {
    Reply_File_Test_Failed(agent, result);
    Json_Free(json);
    return 0;
  }

  T_USER_SETTINGS_ settings;
  Read_Settings(conf.Text(), settings);
  bool folder_usable = Is_Sync_Folder_Usable(settings.folder);
  Json_Dict_Add_Bool(json, "paused", settings.paused);
  Json_Dict_Add_Str(json, "folder", settings.folder);
  Json_Dict_Add_Str(json, "sync", settings.sync);
  Json_Dict_Add_Bool(json, "last_exec", Last_Run_Finished(user, Is_Grive_Idle(user) > 0));

  if (!folder_usable) {
    Add_Status_Error(json, ERR_FOLDER_UNUSABLE);
  } else if (engine_failed) {
    Add_Status_Error(json, ERR_ACCOUNT);
  } else if (settings.paused) {
    Add_Paused_Status(json, settings.error);
  } else {
    Add_Run_Status(json, user);
  }
  Reply_Json(agent, json);
  Json_Free(json);
  return 0;
}

// ---- Actions ---------------------------------------------------------------

constexpr char SCRIPT_HEADER[] = "Content-type: text/javascript; charset=utf-8\n\n";
// The one mode that may sync into a folder that already holds files: it only
// sends them, so nothing local is overwritten by the account's copy.
constexpr char MODE_UPLOAD[] = "upload";

// The reply object of one handler, released on every way out.
struct T_REPLY_OBJECT_ {
  T_JSON_* json = Json_Dict_Init();
  T_REPLY_OBJECT_() = default;
  T_REPLY_OBJECT_(const T_REPLY_OBJECT_&) = delete;
  T_REPLY_OBJECT_& operator=(const T_REPLY_OBJECT_&) = delete;
  ~T_REPLY_OBJECT_() { Json_Free(json); }
};

void Reply_Success(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply) {
  Json_Dict_Add_Bool(reply.json, "success", 1);
  Reply_Json(agent, reply.json);
}

// Runs a finished line unchanged; a line that did not fit is never run.
int Run_Line(const T_LINE_& line) {
  if (!line.Ok()) return -1;
  int status = 0;
  return Execute_Command(status, "%s", line.Text());
}

// The user settings file's path in conf, when the user config folder exists.
bool Find_Settings(T_LINE_& conf, const char* user) {
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok() || Is_Folder(folder.Text()) != 1) return false;
  return User_File(conf, user, CONF_FILE_NAME).Ok();
}

// The endpoint, the wrapper runs and the run-error recorder rewrite the
// settings file under different accounts; each of them must be able to.
void Open_Settings_To_All(const T_LINE_& conf) {
  if (!conf.Ok()) return;
  T_LINE_ line;
  line.Add("chmod 777 -- ").Add_Quoted(conf.Text());
  Run_Line(line);
}

// The running pass goes first, then the entries that would start the next.
void Stop_And_Unschedule(const char* user) {
  Stop_Grive(user);
  Del_Grive_From_Crontabe(user);
}

// -- token

// The token action answers with a call of the page's script function:
// header, callback name and "(", the body, ")".
void Begin_Script(const char* callback) {
  fputs(SCRIPT_HEADER, stdout);
  fputs(callback, stdout);
  fputc('(', stdout);
}

void End_Script() { fputc(')', stdout); }

// A refused parameter: the callback itself may be what was refused, so the
// body is wrapped with no name in front.
void Script_Message(const char* message) {
  Begin_Script("");
  printf(REPLY_MESSAGE, ERR_MISSING_PARAM, message);
  End_Script();
}

void Script_Code(const char* callback, int code) {
  Begin_Script(callback);
  printf(REPLY_CODE, code);
  End_Script();
}

void Script_No_Memory(const char* callback) {
  Begin_Script(callback);
  fputs(REPLY_NO_MEMORY, stdout);
  End_Script();
}

void Script_Json(const char* callback, T_JSON_* json) {
  Begin_Script(callback);
  Write_Json(json);
  End_Script();
}

// The callback is written into the page's script as it is: only a plain
// name (ASCII letters, digits, "_", "$", ".") can stand there harmlessly.
bool Is_Callback_Name(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '$' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// Between double quotes the shell still reads " $ \ and `; a backslash
// before each keeps it literal. out holds 2n+1 zeroed bytes for a token of
// n bytes, so the copy stays terminated.
void Escape_Token(const char* token, char* out) {
  for (const char* p = token; *p != '\0'; ++p) {
    if (*p == '"' || *p == '$' || *p == '\\' || *p == '`') *out++ = '\\';
    *out++ = *p;
  }
}

// Runs the engine's token exchange in the user config folder, the code as
// one word. 0, or the error code of the reply.
int Exchange_Token(const char* user, const char* escaped) {
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok() || Is_Folder(folder.Text()) != 1) return ERR_USER_FOLDER;
  T_LINE_ line;
  line.Add("cd ").Add_Quoted(folder.Text()).Add(" && ");
  Add_Program(line, PROG_GRIVE).Add(" ").Add(GRIVE_OPT_TOKEN).Add(" \"").Add(escaped).Add("\"");
  // A code or name too long for one command line is not exchanged at all:
  // the line is never run shortened.
  if (Run_Line(line) != 0) return ERR_TOKEN_RUN;
  return 0;
}

int Cgi_Token(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  const char* token = agent.Get_Param("token");
  if (token == nullptr) {
    Script_Message(MSG_TOKEN_NULL);
    return 0;
  }
  const char* name = agent.Get_Param("name");
  if (name == nullptr || strcmp(name, user) != 0) {
    Script_Message(MSG_NAME_NULL);
    return 0;
  }
  const char* callback = agent.Get_Param("callback");
  if (callback == nullptr || !Is_Callback_Name(callback)) {
    Script_Message(MSG_CALLBACK_NULL);
    return 0;
  }
  Create_User_Config_Folder(user);
  size_t n = strlen(token);
  char* escaped = static_cast<char*>(calloc(2 * n + 1, 1));
  if (escaped == nullptr) {
    Script_No_Memory(callback);
    return 0;
  }
  Escape_Token(token, escaped);
  int code = Exchange_Token(user, escaped);
  free(escaped);
  if (code != 0) {
    Script_Code(callback, code);
    return 0;
  }
  Json_Dict_Add_Bool(reply.json, "success", 1);
  Script_Json(callback, reply.json);
  return 0;
}

// -- folder

int Cgi_Folder(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  const char* folder = agent.Get_Param("folder");
  if (folder == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_FOLDER_NULL);
    return 0;
  }
  const char* sync = agent.Get_Param("sync");
  if (sync == nullptr) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_SYNC_NULL);
    return 0;
  }
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  char* phy = nullptr;
  if (Get_Phy_Path(folder, &phy) != 0) {
    Reply_Code(agent, ERR_FOLDER_UNUSABLE);
    return 0;
  }
  if (Is_Folder_Empty(phy) != 0 && strcmp(sync, MODE_UPLOAD) != 0) {
    Reply_Code(agent, ERR_FOLDER_NOT_EMPTY);
    return 0;
  }
  Set_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder);
  Set_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync);
  Set_Conf_File_Integer_Value(conf.Text(), CONF_SECTION, KEY_ERROR, RUN_ERROR_NONE);
  Stop_And_Unschedule(user);
  Set_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, 0);
  Add_Grive_To_Crontabe(user, phy, sync);
  Open_Settings_To_All(conf);
  // The engine's state belongs to the old folder; kept, it would make the
  // engine take the new folder's files for deletions.
  T_LINE_ state;
  if (User_File(state, user, GRIVE_STATE_FILE).Ok()) Remove_File(state.Text());
  Reply_Success(agent, reply);
  return 0;
}

// -- pause, resume and unlink

// Starts a user's sync again from the stored folder and mode. 0, or the
// error code of the reply.
int Resume_Sync(const char* user, const char* conf) {
  char folder[PATH_BUF_SIZE] = "";
  int size = sizeof folder;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_FOLDER, folder, &size);
  if (folder[0] == '\0') return ERR_FOLDER_UNUSABLE;
  char* phy = nullptr;
  if (Get_Phy_Path(folder, &phy) != 0) return ERR_FOLDER_UNUSABLE;
  int exists = 0;
  if (Check_Folder(phy, &exists) < 0 || exists == 0) return ERR_FOLDER_UNUSABLE;
  char sync[PATH_BUF_SIZE] = "";
  size = sizeof sync;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_SYNC, sync, &size);
  Stop_And_Unschedule(user);
  Add_Grive_To_Crontabe(user, phy, sync);
  return 0;
}

int Cgi_Paused(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  int paused = 0;
  if (agent.Get_Boolean_Param("paused", paused) != 0) {
    Reply_Message(agent, ERR_MISSING_PARAM, MSG_PAUSED_NULL);
    return 0;
  }
  T_LINE_ conf;
  if (!Find_Settings(conf, user)) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  if (paused) {
    Stop_And_Unschedule(user);
  } else {
    int code = Resume_Sync(user, conf.Text());
    if (code != 0) {
      Reply_Code(agent, code);
      return 0;
    }
  }
  if (Set_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, paused) != 0) {
    Reply_Code(agent, ERR_USER_FOLDER);
    return 0;
  }
  Open_Settings_To_All(conf);
  Reply_Success(agent, reply);
  return 0;
}

// Removes the user config folder with everything in it. Only a name that
// stands for one entry directly inside the app etc directory removes
// anything: never the directory itself, never a path beyond it.
void Remove_User_Folder(const char* user) {
  if (!Is_User_Name_Usable(user)) return;
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok()) return;
  T_LINE_ line;
  line.Add(TOOL_RM).Add(" -rf -- ").Add_Quoted(folder.Text());
  Run_Line(line);
}

int Cgi_Unlink(O_APP_CGI_AGENT& agent) {
  T_REPLY_OBJECT_ reply;
  char user[USER_NAME_MAX + 1];
  Copy_User_Name(agent, user);
  Stop_And_Unschedule(user);
  Remove_User_Folder(user);
  Reply_Success(agent, reply);
  return 0;
}

// ---- The action table --------------------------------------------------

struct T_ACTION_ {
  const char* act;
  int (*handler)(O_APP_CGI_AGENT&);
};

const T_ACTION_ ACTIONS[] = {
    {"status", Cgi_Status},
    {"token", Cgi_Token},
    {"folder", Cgi_Folder},
    {"paused", Cgi_Paused},
    {"unlink", Cgi_Unlink},
};

const T_ACTION_* Find_Action(const char* act) {
  for (const T_ACTION_& row : ACTIONS) {
    if (row.act != nullptr && strcmp(row.act, act) == 0) return &row;
  }
  return nullptr;
}

int Serve(O_APP_CGI_AGENT& agent) {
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
  action->handler(agent);
  return 0;
}

}  // namespace

int main() {
  O_APP_CGI_AGENT agent(0);
  Serve(agent);
  fflush(stdout);
  return 0;
}
