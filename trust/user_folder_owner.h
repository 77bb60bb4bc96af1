// A user config folder and its files brought to their owner and modes.
#ifndef VELLORA_COMMON_USER_FOLDER_OWNER_H
#define VELLORA_COMMON_USER_FOLDER_OWNER_H

// Makes the user config folder (the entry user of the open app etc
// directory etc) the user's alone: the folder 0700, its files
// 0600, all owned by the user's account where the system has one. Only
// files that root may trust there (trust/user_dir.h) are changed: a link,
// a file with a second name or another account's file is left as it is,
// never given to the user. Copies of a settings rewrite whose writer is
// gone are removed. False, and nothing changed, when there is no such
// folder or it belongs to another account than root, this program's or the
// user's.
bool Settle_User_Folder(int etc, const char* user);

// The same for a request: an fstat of the folder, its settings and its lock
// file tells whether anything is to do, so it costs next to nothing when
// nothing is.
void Settle_User_Folder_If_Needed(const char* user);

#endif
