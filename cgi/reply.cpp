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
  int dir = Open_User_Folder(user);
  if (dir < 0) return errno == ENOENT ? NOTHING_THERE : ENTRY_UNUSABLE;
  struct stat st;
  int found = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
  const int saved = errno;
  close(dir);
  if (found != 0) return saved == ENOENT ? NOTHING_THERE : ENTRY_NOT_EXAMINED;
  if (!S_ISREG(st.st_mode) || st.st_size > max_size) return ENTRY_UNUSABLE;
  return FILE_THERE;
}

bool Find_Settings(T_LINE_& conf, const char* user) {
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok() || Is_Folder(folder.Text()) != 1) return false;
  // The setters take the path: right before them, the folder must be the
  // folder itself and the settings a regular file or not there yet, never
  // a link the user put there to another file. (A user who swaps one in
  // between this test and the setter's open still wins that moment; the
  // platform's setters replace the file by a rename, which replaces a link
  // rather than writing through it.)
  const int settings = User_Entry(user, CONF_FILE_NAME, INT64_MAX);
  if (settings != FILE_THERE && settings != NOTHING_THERE) return false;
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
