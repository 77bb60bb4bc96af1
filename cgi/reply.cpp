// The reply forms and the steps that several actions share.
#include <stdio.h>
#include <string.h>

#include "json_writer.h"
#include "replies.h"
#include "tool.h"
#include "user_folder.h"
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

void Copy_User_Name(O_APP_CGI_AGENT& agent, char (&user)[USER_NAME_MAX + 1]) {
  snprintf(user, sizeof user, "%s", agent.m_User_Name);
}

int Run_Line(const T_LINE_& line) {
  if (!line.Ok()) return -1;
  int status = 0;
  return Execute_Command(status, "%s", line.Text());
}

bool Find_Settings(T_LINE_& conf, const char* user) {
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok() || Is_Folder(folder.Text()) != 1) return false;
  return User_File(conf, user, CONF_FILE_NAME).Ok();
}

bool Find_Sync_Folder(const T_LINE_& conf, char** phy) {
  char folder[PATH_BUF_SIZE] = "";
  int size = sizeof folder;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder, &size);
  if (folder[0] == '\0' || Get_Phy_Path(folder, phy) != 0) return false;
  int exists = 0;
  return Check_Folder(*phy, &exists) >= 0 && exists != 0;
}
