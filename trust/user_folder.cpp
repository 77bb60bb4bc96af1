#include "user_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "paths.h"
#include "remove_tree.h"
#include "user_dir.h"

T_LINE_& User_Folder(T_LINE_& line, const char* user) {
  line.Clear();
  return line.Add(App_Etc_Dir()).Add(user);
}

T_LINE_& User_File(T_LINE_& line, const char* user, const char* name) {
  return User_Folder(line, user).Add("/").Add(name);
}

int Remove_User_Folder(const char* user) {
  if (!Names_One_Entry(user)) return -1;
  int etc = Open_App_Etc_Dir();
  if (etc < 0) return -1;
  int removed = Remove_Tree_At(etc, user);
  close(etc);
  return removed;
}
