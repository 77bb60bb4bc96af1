// Paths in a user config folder: the app etc directory followed directly by
// the user name, and the files in it. Root reads and changes what lies
// there only through trust/user_dir.h; these paths are for the programs
// that run as the user and for the platform's settings calls.
#ifndef VELLORA_COMMON_USER_FOLDER_H
#define VELLORA_COMMON_USER_FOLDER_H

#include "line.h"

// Clears line and builds the user config folder's path in it.
T_LINE_& User_Folder(T_LINE_& line, const char* user);
// Clears line and builds the path of the file name in the user config folder.
T_LINE_& User_File(T_LINE_& line, const char* user, const char* name);

// Removes the user config folder with everything in it, by descriptors. Only
// a name that stands for one entry directly inside the app etc directory
// removes anything: never the directory itself, never a path beyond it.
// 0 when no folder of that name is left.
int Remove_User_Folder(const char* user);

#endif
