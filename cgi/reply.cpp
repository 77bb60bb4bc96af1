// The reply forms and the steps that several actions share.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_writer.h"
#include "replies.h"
#include "tool.h"
#include "user_dir.h"
#include "vellora.h"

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

void Write_Json(T_JSON_* json) {
  const char* text = Json_To_String(json);
  fwrite(text, 1, strlen(text), stdout);
}

void Reply_Json(O_APP_CGI_AGENT& agent, T_JSON_* json) {
  agent.Print_Content_Type_Header();
  Write_Json(json);
}

void Reply_Text(O_APP_CGI_AGENT& agent, const T_JSON_WRITER_& writer) {
  agent.Print_Content_Type_Header();
  fwrite(writer.Text().data(), 1, writer.Text().size(), stdout);
}

void Reply_Success(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply) {
  Json_Dict_Add_Bool(reply.json, "success", 1);
  Reply_Json(agent, reply.json);
}

void Reply_Outcome(O_APP_CGI_AGENT& agent, T_REPLY_OBJECT_& reply, int code) {
  if (code != 0) {
    Reply_Code(agent, code);
  } else {
    Reply_Success(agent, reply);
  }
}

void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]) {
  snprintf(user, sizeof user, "%s", agent.m_User_Name);
}

int Run_Line(const T_LINE_& line) {
  if (!line.Ok()) return -1;
  int status = 0;
  return Execute_Command(status, "%s", line.Text());
}

int User_Entry(const char* user, const char* name, int64_t max_size) {
  T_USER_DIR_ dir;
  if (!dir.Open(user)) return errno == ENOENT ? NOTHING_THERE : ENTRY_UNUSABLE;
  switch (dir.Look(name, max_size)) {
    case USER_ENTRY_FILE: return FILE_THERE;
    case USER_ENTRY_NONE: return NOTHING_THERE;
    case USER_ENTRY_UNUSABLE: return ENTRY_UNUSABLE;
    case USER_ENTRY_UNKNOWN: break;
  }
  return ENTRY_NOT_EXAMINED;
}

bool Find_Settings(T_LINE_& conf, const char* user) {
  // The setters take the path: right before them, the folder must be the
  // user's folder itself and the settings a file root may trust or not
  // there yet, never a link, a second name of a file elsewhere or another
  // account's file. (A user who swaps one in between this look and the
  // setter's open still wins that moment; the platform's setters replace
  // the file by a rename, which replaces a name rather than writing
  // through it.)
  T_USER_DIR_ dir;
  return dir.Open(user) && dir.Path_For_Settings(CONF_FILE_NAME, conf);
}

bool Find_Sync_Folder(const T_LINE_& conf, char** phy) {
  char folder[PATH_BUF_SIZE] = "";
  int size = sizeof folder;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder, &size);
  if (folder[0] == '\0' || Get_Phy_Path(folder, phy) != 0) return false;
  int exists = 0;
  return Check_Folder(*phy, &exists) >= 0 && exists != 0;
}
