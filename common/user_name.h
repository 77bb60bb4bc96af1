// What makes a text usable as a user name in a path.
#ifndef VELLORA_COMMON_USER_NAME_H
#define VELLORA_COMMON_USER_NAME_H

// True when name can name exactly one entry directly inside the app etc
// directory and stand as an account name: not empty, at most 128
// characters, not "." or "..", no "/", and not beginning with "-" (which a
// command would take for an option).
bool Is_User_Name_Usable(const char* name);

#endif
