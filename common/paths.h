// The app's fixed install paths. Every one of them lies beneath the directory
// named by VELLORA_ROOT; unset or empty, that is "/" and the paths are the
// appliance's own.
#ifndef VELLORA_COMMON_PATHS_H
#define VELLORA_COMMON_PATHS_H

#include "root.h"

// "/usr/local/Quessel/vellora/", with its trailing "/": the app directory,
// holding bin/ and etc/ and what the app keeps for itself beside them.
const char* App_Dir();
// "/usr/local/Quessel/vellora/bin/", with its trailing "/".
const char* App_Bin_Dir();
// "/usr/local/Quessel/vellora/etc/", with its trailing "/": a user config
// folder is this followed directly by the user name.
const char* App_Etc_Dir();
// The app etc directory opened as a folder (close-on-exec), or -1: every
// user config folder is reached through it by name, never by a path.
int Open_App_Etc_Dir();
// "/volume1": a share path appended to it gives the physical path.
const char* Volume_Dir();
// "/var/run/quessel/sessions/": the platform's login sessions.
const char* Session_Dir();

#endif
