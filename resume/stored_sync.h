// The stored sync folder and mode of a user, as a resume starts from them.
#ifndef VELLORA_RESUME_STORED_SYNC_H
#define VELLORA_RESUME_STORED_SYNC_H

#include "line.h"

enum T_STORED_SYNC_RESULT_ {
  STORED_SYNC_READY = 0,
  STORED_SYNC_NO_FOLDER,     // none chosen, or the settings could not be read
  STORED_SYNC_NO_SHARE,      // the share path maps to no physical path
  STORED_SYNC_UNUSABLE,      // the physical path is no existing folder
};

struct T_STORED_SYNC_ {
  char folder[PATH_BUF_SIZE] = "";  // the share path as stored
  char* phy = nullptr;              // its physical path, the platform's text
  char sync[PATH_BUF_SIZE] = "";    // the mode; empty when it cannot be read
};

// Reads "folder" from the settings file conf, maps it to its physical path
// and checks that this is an existing folder; only then reads "sync". A
// mode that cannot be read is left empty: the wrapper then gets no mode
// flag words.
T_STORED_SYNC_RESULT_ Read_Stored_Sync(const char* conf, T_STORED_SYNC_* out);

#endif
