// libvellora: the sync control of one user. Every operation builds its paths
// and command lines from fixed parts and its arguments, runs them and
// answers with an int; nothing is kept between calls.
//
// The library carries no C++ runtime and takes Execute_Command and Is_Folder
// from the program that loads it. A path or command line that would be longer
// than 4095 characters is never run; the operation then gives -1.
#ifndef VELLORA_LIB_TOOL_H
#define VELLORA_LIB_TOOL_H

// Makes the user config folder, mode 0700 whatever the process's mask, owned
// by the account of that name where the system has one. A folder that is
// there already is left as it is. 0 when it was there or its creation was
// tried; otherwise Is_Folder's result.
int Create_User_Config_Folder(const char* user);

// 1 when the folder holds an entry besides "." and ".."; 0 when it holds none
// or cannot be opened.
int Is_Folder_Empty(const char* path);

// 0 when a run of exactly this user is active: a process whose arguments
// hold the app's own wrapper by its full path (grivewrap.sh in the app bin
// directory) directly followed by the user name, or an engine with the
// user's config folder on its command line whoever started it, running as
// the user's account where the system has one (a run of "bobby" is no run
// of "bob"). 1 when there is none, negative when /proc cannot be read.
int Is_Grive_Idle(const char* user);

// Adds the user's schedule entry (entries already there stay), then starts
// one wrapper run as the user in a detached background process. The id of
// the forked child, or -1 when there is none (the entry stays added); 0
// when the pass queue is full, so that the run would end at once, skipped,
// and none is started (the entry stays added: the scheduled passes come).
// A user name that su would misread (see Is_User_Name_Usable: one beginning
// with "-", say) or an account with uid 0 (root, or an administrator kept
// at uid 0) runs nothing and gives -1, and so does a run whose process
// could not be made or whose su could not be started.
// -2 when the schedule could not be changed (addcron.sh could not be run or
// failed, for one because the schedule stayed locked, or the folder's name
// ends in a line feed, which no schedule line can carry): then no run is
// started either, and the caller must not report the change as made.
int Add_Grive_To_Crontabe(const char* user, const char* folder, const char* mode);

// Removes the user's tagged schedule entries: delcron.sh's exit status.
int Del_Grive_From_Crontabe(const char* user);

// One wrapper run as the user in a detached background process, no schedule
// entry. 0 once su is started in it; -1 when nothing was started: no
// process could be made or su could not be started, the user name is one
// that su would misread or an account with uid 0, or the pass queue is full
// (the run would end at once, skipped). A caller that answers "started"
// needs to know.
int Start_Grive(const char* user, const char* folder, const char* mode);

// Ends the user's engine processes: those that run the engine grive with
// the user's config folder on their command line, or descend from a wrapper
// run of exactly this user (the app's wrapper by its full path, then the
// name), whoever their parent is now (and run as the user's account, where
// there is one). SIGTERM first, SIGKILL for what is
// left after about five seconds; returns once they have ended, 0. The
// wrappers themselves are not signalled: each ends by itself once its
// engine has. -1 when the name is empty or /proc cannot be read.
int Stop_Grive(const char* user);

#endif
