/*
 * Clears the caller's line, then builds a user's folder or file path in it.
 */
#include "user_folder.h"

#include "paths.h"

T_LINE_& User_Folder(T_LINE_& line, const char* user) {
  line.Clear();
  return line.Add(App_Etc_Dir()).Add(user);
}

T_LINE_& User_File(T_LINE_& line, const char* user, const char* name) {
  return User_Folder(line, user).Add("/").Add(name);
}
