// The token action: runs the engine's token exchange in the user config
// folder and answers as a call of the page's script function.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "outside.h"
#include "replies.h"
#include "tool.h"
#include "user_folder.h"
#include "user_name.h"
#include "vellora.h"

namespace {

constexpr char SCRIPT_HEADER[] = "Content-type: text/javascript; charset=utf-8\n\n";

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

// The exchange runs as the endpoint's account, so the authorization it
// leaves is ours; it belongs to the user, whose runs read it. Only a file
// that is plainly the one the exchange just made is handed over: reached
// without a link, a regular file of ours with no second name. The user owns
// the folder and could otherwise put a link to any file there in time for
// us to give that file away.
void Give_Authorization_To_User(const char* user, const T_LINE_& folder) {
  int dir = open(folder.Text(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  int fd = openat(dir, GRIVE_AUTH_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) {
    T_ACCOUNT_ account;
    if (!Is_Root_Account(user) && Find_Account(user, &account)) {
      if (fchown(fd, account.uid, account.gid) != 0) {
        // Ours still, and no wider open than the mask made it.
      }
    }
    fchmod(fd, 0600);
  }
  close(fd);
}

// Runs the engine's token exchange in the user config folder, the code as
// one word. 0, or the error code of the reply.
int Exchange_Token(const char* user, const char* escaped) {
  T_LINE_ folder;
  if (!User_Folder(folder, user).Ok() || Is_Folder(folder.Text()) != 1) return ERR_USER_FOLDER;
  T_LINE_ line;
  // The authorization is the account's key: nobody else may read it, not
  // even for the moment before it is handed to the user.
  line.Add("umask 077 && cd ").Add_Quoted(folder.Text()).Add(" && ");
  Add_Program(line, PROG_GRIVE).Add(" ").Add(GRIVE_OPT_TOKEN).Add(" \"").Add(escaped).Add("\"");
  // A code or name too long for one command line is not exchanged at all:
  // the line is never run shortened.
  if (Run_Line(line) != 0) return ERR_TOKEN_RUN;
  Give_Authorization_To_User(user, folder);
  return 0;
}

}  // namespace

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
