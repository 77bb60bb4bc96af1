// File names, settings keys and fixed words shared by every deliverable.
#ifndef VELLORA_COMMON_NAMES_H
#define VELLORA_COMMON_NAMES_H

#include <stdint.h>

// Paths are built in T_LINE_ buffers (line.h) of PATH_BUF_SIZE.
#include "line.h"
// The web endpoint holds session user names of at most 128 characters.
constexpr int USER_NAME_MAX = 128;

constexpr char APP_NAME[] = "vellora";

// Files in a user config folder.
constexpr char CONF_FILE_NAME[] = ".config";
constexpr char GRIVE_AUTH_FILE[] = ".grive";
constexpr char GRIVE_STATE_FILE[] = ".grive_state";
constexpr char R55_MARKER_FILE[] = "r55";
constexpr char RUN_LOG_PREFIX[] = "grivelog";   // every run log begins so
constexpr char RUN_LOG_FILE[] = "grivelog";     // the latest run's log

// A stored authorization is a few hundred bytes; anything larger is no
// authorization of the engine's, and would cost the engine's reading of it.
constexpr int64_t GRIVE_AUTH_MAX_SIZE = (int64_t)1 << 20;

// The user settings file: one section and its keys.
constexpr char CONF_SECTION[] = "user";
constexpr char KEY_PAUSED[] = "paused";
constexpr char KEY_FOLDER[] = "folder";
constexpr char KEY_SYNC[] = "sync";
constexpr char KEY_ERROR[] = "error";
constexpr char KEY_LAST_FILE_SIZE[] = "last_file_size";

// Values of "error".
constexpr int RUN_ERROR_NONE = 0;
constexpr int RUN_ERROR_DISK_FULL = 5;
constexpr int RUN_ERROR_FAILED = -1;

#endif
