// libvellora: the sync control of one user. Every operation builds its paths
// and command lines from fixed parts and its arguments, runs them and
// answers with an int; nothing is kept between calls.
//
// The library carries no C++ runtime and takes Execute_Command and Is_Folder
// from the program that loads it. A path or command line that would be longer
// than 4095 characters is never run; the operation then gives -1 (Start_Grive
// gives 0 and starts nothing).
#ifndef VELLORA_LIB_TOOL_H
#define VELLORA_LIB_TOOL_H

// Makes the user config folder, mode 0777 whatever the process's mask.
// 0 when it was there or its creation was tried; otherwise Is_Folder's result.
int Create_User_Config_Folder(const char* user);

// 1 when the folder holds an entry besides "." and ".."; 0 when it holds none
// or cannot be opened.
int Is_Folder_Empty(const char* path);

// 0 when the process list shows a wrapper run for the user (a run of every
// user whose name begins with this one counts too), 1 when it shows none,
// negative when the test cannot be run.
int Is_Grive_Idle(const char* user);

// Adds the user's schedule entry (entries already there stay), then starts
// one wrapper run as the user in a detached background process. The id of
// the forked child, or -1 when there is none (the entry stays added). A user
// name that su would misread (see Is_User_Name_Usable: one beginning with
// "-", say) runs nothing and gives -1.
int Add_Grive_To_Crontabe(const char* user, const char* folder, const char* mode);

// Removes the user's tagged schedule entries: delcron.sh's exit status.
int Del_Grive_From_Crontabe(const char* user);

// One wrapper run as the user in a detached background process, no schedule
// entry. Always 0; a user name that su would misread starts nothing.
int Start_Grive(const char* user, const char* folder, const char* mode);

// Sends SIGTERM to every engine process whose process-list line holds the
// user name (not to the wrappers, which end by themselves). 0; -1 when the
// name is empty or holds a line feed, which would select other users' runs.
int Stop_Grive(const char* user);

#endif
