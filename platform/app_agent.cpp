// The request agent of an app page: the request's parameters and its user.
//
// A login session is a file in the session store named by its sid; its
// first line is the user's name. The sid is checked before it names a file,
// so a request cannot point the lookup anywhere else.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi_agent.h"
#include "line.h"
#include "rooted.h"

namespace {

constexpr size_t SID_MIN = 16;
constexpr size_t SID_MAX = 128;

bool Is_Sid_Usable(const char* sid) {
  size_t n = strnlen(sid, SID_MAX + 1);
  if (n < SID_MIN || n > SID_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = sid[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Reads the first line of the session file into name (capacity cap); false
// when there is no readable regular file, no line, or the line does not fit.
bool Read_Session_User(const char* path, char* name, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // One byte more than a name and its line feed tells a long line apart.
  char text[CGI_AGENT_USER_NAME_MAX + 2];
  size_t got = 0;
  while (got < sizeof text) {
    ssize_t n = read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  const char* nl = (const char*)memchr(text, '\n', got);
  size_t len = nl == nullptr ? got : (size_t)(nl - text);
  // A NUL would silently cut the name short; a line that fills the whole
  // read without ending is longer than any name.
  if (len == 0 || len >= cap || (nl == nullptr && got == sizeof text) ||
      memchr(text, '\0', len) != nullptr) {
    return false;
  }
  memcpy(name, text, len);
  name[len] = '\0';
  return true;
}

// An account name as the platform makes them: not empty, no "/", not "."
// or "..", and no leading "-".
bool Is_Account_Name(const char* name) {
  return name[0] != '\0' && name[0] != '-' && strchr(name, '/') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

void Take_User(char* user, size_t cap, const char* name) {
  user[0] = '\0';
  if (name == nullptr || !Is_Account_Name(name) || strlen(name) >= cap) return;
  memcpy(user, name, strlen(name) + 1);
}

}  // namespace

O_APP_CGI_AGENT::O_APP_CGI_AGENT(int flags) : O_CGI_AGENT(flags) {
  m_User_Name[0] = '\0';
  // With a sid the user is the session's, known only once it is revived.
  if (Get_Param("sid") == nullptr) {
    Take_User(m_User_Name, sizeof m_User_Name, getenv("REMOTE_USER"));
  }
}

O_APP_CGI_AGENT::~O_APP_CGI_AGENT() = default;

int O_APP_CGI_AGENT::Revive_Session(int /*flags*/, const char* /*app_name*/) {
  m_User_Name[0] = '\0';
  const char* sid = Get_Param("sid");
  if (sid == nullptr || !Is_Sid_Usable(sid)) return -1;
  T_LINE_ path;
  path.Add(Platform_Session_Dir()).Add(sid);
  char name[CGI_AGENT_USER_NAME_MAX + 1];
  if (!path.Ok() || !Read_Session_User(path.Text(), name, sizeof name)) return -1;
  Take_User(m_User_Name, sizeof m_User_Name, name);
  return m_User_Name[0] == '\0' ? -1 : 0;
}
