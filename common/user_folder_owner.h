// A user config folder and its files brought to their owner and modes.
#ifndef VELLORA_COMMON_USER_FOLDER_OWNER_H
#define VELLORA_COMMON_USER_FOLDER_OWNER_H

// Makes the entry user of the open app etc directory the user's alone: the
// folder 0700, its regular files 0600, all owned by the user's account where
// the system has one. A link is never followed; a file with a second name
// could be anyone's, linked in while the folder was open to all, and is
// left as it is. False, and nothing changed, when the entry is no real
// folder or belongs to another account than root, this program's or the
// user's.
bool Settle_User_Folder(int etc, const char* user);

// The same for a request: an fstat of the folder and of its settings tells
// whether anything is to do, so it costs next to nothing when nothing is.
void Settle_User_Folder_If_Needed(const char* user);

#endif
