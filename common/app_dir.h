// Folders that the app keeps for itself beside bin/ and etc/: written only by
// the app's own account, so that nothing another account put there is ever
// taken for the app's.
#ifndef VELLORA_COMMON_APP_DIR_H
#define VELLORA_COMMON_APP_DIR_H

#include <sys/types.h>

// Opens the folder rel (one or more components, "var/accounts") beneath the
// app directory, making each missing component with mode. Every component
// is reached without following a link and must be a folder of this
// process's own account that no group or other account can write; a folder
// that is not is refused (-1), never repaired on a guess. A new folder gets
// exactly mode, whatever the process's creation mask. The descriptor is
// close-on-exec.
int Open_App_Own_Dir(const char* rel, mode_t mode);

#endif
