// The status report: link state and quota, the settings, whether the last
// pass finished, and one overall state with its error code or progress.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "account_query.h"
#include "auth_url.h"
#include "clock.h"
#include "last_run.h"
#include "note.h"
#include "progress.h"
#include "replies.h"
#include "run_log.h"
#include "tool.h"
#include "turns.h"
#include "user_folder.h"
#include "user_folder_owner.h"
#include "vellora.h"

namespace {

const char* const ACCOUNT_KEYS[ACCOUNT_LINES] = {"name", "total", "used", "used_aggr",
                                                 "used_trash"};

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

// A new user starts paused, with no sync folder. Settings that cannot be
// written read as the defaults all the same.
void Write_Default_Settings(const char* user, const char* conf) {
  T_STR_SECT_NODE_* list = nullptr;
  Create_Sect_Node(&list, CONF_SECTION);
  if (list == nullptr) return;
  Set_Sect_Boolean_Value(list, CONF_SECTION, KEY_PAUSED, 1);
  Set_Sect_String_Value(list, CONF_SECTION, KEY_FOLDER, "");
  if (Write_Conf_File(conf, list) != 0) Note_Failure(user, "the default settings were not written");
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

// "token" and, for an account whose query works, its name and quota as the
// engine printed them. True when the query failed.
bool Add_Account(T_JSON_* json, const char* user) {
  T_ACCOUNT_LINES_ lines;
  if (!Answer_Account(user, lines)) {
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

// The status error code, or 0 when the status is no error.
int Add_Status_Error(T_JSON_* json, int code) {
  Json_Dict_Add_Str(json, "status", "error");
  Json_Dict_Add_Int(json, "err_msg", code);
  return code;
}

// A paused user's state comes from the run-error recorder's "error"; a value
// it does not write gives no state at all.
int Add_Paused_Status(T_JSON_* json, int32_t error) {
  switch (error) {
    case RUN_ERROR_NONE: Json_Dict_Add_Str(json, "status", "stop"); return 0;
    case RUN_ERROR_DISK_FULL: return Add_Status_Error(json, ERR_DISK_FULL);
    case RUN_ERROR_FAILED: return Add_Status_Error(json, ERR_RUN_FAILED);
    default: return 0;
  }
}

// A run under way shows its progress; otherwise the last pass either came to
// its end or did not.
int Add_Run_Status(T_JSON_* json, bool idle, const T_PROGRESS_& progress) {
  if (!idle) {
    Json_Dict_Add_Str(json, "status", "sync");
    Json_Dict_Add_Int(json, "file_sum", progress.total);
    // The counts come from the log as 32-bit values and wrap as such.
    Json_Dict_Add_Int(json, "file_sync_end",
                      (int32_t)((uint32_t)progress.total - (uint32_t)progress.remaining));
    return 0;
  }
  if (progress.not_finished) return Add_Status_Error(json, ERR_NOT_FINISHED);
  Json_Dict_Add_Str(json, "status", "idle");
  return 0;
}

// After every other key: when the last pass ended, and for a pass that
// failed, did not finish or filled the disk, the engine's own words on it.
void Add_Last_Run(T_JSON_* json, const T_LAST_RUN_& last, int status_error) {
  // The JSON builder takes 32-bit integers: a time past January 2038 is
  // left out rather than written wrong.
  if (last.has_time && last.time >= INT32_MIN && last.time <= INT32_MAX) {
    Json_Dict_Add_Int(json, "last_time", (int32_t)last.time);
  }
  const bool failed = status_error == ERR_RUN_FAILED || status_error == ERR_NOT_FINISHED ||
                      status_error == ERR_DISK_FULL;
  if (failed && last.has_error) Json_Dict_Add_Str(json, "last_error", last.error);
}

}  // namespace

int Cgi_Status(O_APP_CGI_AGENT& agent) {
  const int64_t began = Monotonic_Ms();
  T_REPLY_OBJECT_ reply;
  T_JSON_* json = reply.json;
  const T_SESSION_USER_ user(agent);
  // A folder that cannot be made shows as a new user's settings.
  if (Create_User_Config_Folder(user) != 0) Note_Failure(user, "the config folder was not made");
  // A folder an earlier version left root's and open to all becomes the
  // user's, so that the recorder, running as the user, can record a pass.
  Settle_User_Folder_If_Needed(user);

  // The settings are looked at through the folder right before the
  // platform's reads and the default write, which take the path: anything
  // root may not trust in their place (a link, a second name of a file
  // elsewhere, another account's file) is not read through or written.
  // (The moment between this look and those calls remains.)
  T_LINE_ conf;
  int result = User_Entry(user, CONF_FILE_NAME, INT64_MAX);
  if (result == NOTHING_THERE) {
    // Without a folder (one that could not be made) the defaults are read.
    if (Find_Settings(conf, user)) Write_Default_Settings(user, conf.Text());
  } else if (result != FILE_THERE) {
    Reply_File_Test_Failed(agent, result);
    return 0;
  }
  Json_Dict_Add_Bool(json, "success", 1);
  Json_Dict_Add_Bool(json, "r55", User_Entry(user, R55_MARKER_FILE, INT64_MAX) == FILE_THERE);

  bool engine_failed = false;
  // A link, anything but a regular file, or a file larger than any
  // authorization is no authorization: the account reads as not linked and
  // the engine is not started.
  result = User_Entry(user, GRIVE_AUTH_FILE, GRIVE_AUTH_MAX_SIZE);
  if (result == NOTHING_THERE || result == ENTRY_UNUSABLE) {
    char url[PATH_BUF_SIZE];
    Get_Url(agent.m_User_Name, url);
    Json_Dict_Add_Str(json, "token", "");
    Json_Dict_Add_Str(json, "url", url);
  } else if (result == FILE_THERE) {
    engine_failed = Add_Account(json, user);
  } else {
    Reply_File_Test_Failed(agent, result);
    return 0;
  }

  T_USER_SETTINGS_ settings;
  if (Find_Settings(conf, user)) Read_Settings(conf.Text(), settings);
  bool folder_usable = Is_Sync_Folder_Usable(settings.folder);
  Json_Dict_Add_Bool(json, "paused", settings.paused);
  Json_Dict_Add_Str(json, "folder", settings.folder);
  Json_Dict_Add_Str(json, "sync", settings.sync);

  // One running test serves the choice of the last log and the state: a
  // pass that starts or ends during the request cannot make them disagree.
  const bool idle = Is_Grive_Idle(user) > 0;
  // A run that waits for its turn has written no log yet: the newest is the
  // last ended pass's, and the run has no counts of its own.
  const int queued = idle ? -1 : Turns_Ahead(user);
  const bool progress_shown = folder_usable && !engine_failed && !settings.paused;
  T_RUN_LOGS_ logs;
  List_Run_Logs(user, logs);
  T_PROGRESS_ progress = Progress_Begin(-1, -1);
  T_LAST_RUN_ last;
  Read_Last_Run(logs, idle || queued >= 0 ? logs.newest : logs.second, last,
                idle && progress_shown ? &progress : nullptr);
  if (!idle && queued < 0 && progress_shown) Read_Progress(logs, progress);
  Json_Dict_Add_Bool(json, "last_exec", last.finished);

  int status_error = 0;
  if (!folder_usable) {
    status_error = Add_Status_Error(json, ERR_FOLDER_UNUSABLE);
  } else if (engine_failed) {
    status_error = Add_Status_Error(json, ERR_ACCOUNT);
  } else if (settings.paused) {
    status_error = Add_Paused_Status(json, settings.error);
  } else {
    status_error = Add_Run_Status(json, idle, progress);
  }
  Add_Last_Run(json, last, status_error);
  // After every other key: how many passes go before the user's waiting one.
  if (queued >= 0 && !idle && progress_shown) Json_Dict_Add_Int(json, "queued", queued);
  // Last of all: an account at uid 0 is never synced (folder choice,
  // resume and run answer 5006), and the page says so.
  if (Is_Root_Account(user)) Json_Dict_Add_Bool(json, "root_account", 1);
  // After them all, for a page that asks ("timing"): how long this report
  // took the appliance, so that the page paces its asking by the
  // appliance's load rather than its link's.
  int timing = 0;
  if (agent.Get_Boolean_Param("timing", timing) == 0 && timing != 0) {
    const int64_t took = Monotonic_Ms() - began;
    Json_Dict_Add_Int(json, "answer_ms", took < 0 ? 0 : took > INT32_MAX ? INT32_MAX : (int32_t)took);
  }
  Reply_Json(agent, json);
  return 0;
}
