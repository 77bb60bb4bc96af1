// The status report: link state and quota, the settings, whether the last
// pass finished, and one overall state with its error code or progress.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "outside.h"
#include "paths.h"
#include "progress.h"
#include "replies.h"
#include "tool.h"
#include "user_folder.h"
#include "user_name.h"
#include "vellora.h"

namespace {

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

}  // namespace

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
