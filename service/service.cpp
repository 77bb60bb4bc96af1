// vellora-service: starts the sync of every user whose settings allow it,
// stops the sync of every user, or removes the sync of one deleted user.
// The users are the entries of the app etc directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "line.h"
#include "may_enter.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "tool.h"
#include "turns.h"
#include "user_folder.h"
#include "user_folder_owner.h"
#include "user_lock.h"

namespace {

constexpr char USAGE[] = "usage: $0 {start|stop|deluser $NAME}";

// Calls act for every entry of the app etc directory but "." and "..", in
// listing order. An etc directory that cannot be listed has no users.
void For_Each_User(void (*act)(const char* user)) {
  DIR* etc = opendir(App_Etc_Dir());
  if (etc == nullptr) return;
  while (dirent* entry = readdir(etc)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    act(entry->d_name);
  }
  closedir(etc);
}

// ---- Keeping users apart -------------------------------------------------
//
// The start command acts for every user with the right to switch to any
// account, reading each user's settings from the app etc directory. Before a
// user's settings are trusted, the directory and the user's folder are made
// the app's and the user's alone, so that no other account can plant a
// folder or settings that make a run go as someone else or reach somewhere
// else.

// Takes group and other write permission from the app etc directory, so that
// no other account can add, rename or remove a user's entry.
void Close_Etc_Dir(int etc) {
  struct stat st;
  if (fstat(etc, &st) == 0 && (st.st_mode & 022) != 0) fchmod(etc, st.st_mode & 07755);
}

// True when the entry is a user config folder that the start command may
// act on, after tightening it. A link is never followed; a uid-0 account is
// never run for; a folder that belongs to another
// account than the user's is left as it is.
bool Prepare_User_Folder(int etc, const char* user) {
  struct stat st;
  if (fstatat(etc, user, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!May_Act_For(user)) return false;
  return Settle_User_Folder(etc, user);
}

// Deletes the engine's files from the sync folder itself. The sync folder is
// the user's, who can make any part of it a link: it is reached from the
// share without following one, and a folder of either name stays. Root
// deletes there for the user, so only in a folder that the user's own
// account may enter, judged again now, whatever the folder action saw when
// the folder was chosen; in any other, nothing is deleted (the run, which
// goes as the user, is still started).
void Remove_Engine_Files(const char* user, const char* phy_path) {
  T_VIEWER_ viewer;
  Find_Viewer(user, &viewer);
  int folder = Open_Folder_As(viewer, phy_path);
  if (folder < 0) return;
  static const char* const ENGINE_FILES[] = {GRIVE_AUTH_FILE, GRIVE_STATE_FILE};
  for (const char* name : ENGINE_FILES) {
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      unlinkat(folder, name, 0);
    }
  }
  close(folder);
}

// Why a user that should sync does not: one line on standard error, so that
// whoever started the service learns of it. The exit status stays 0.
void Report_Not_Started(const char* user, const char* folder, const char* why) {
  fprintf(stderr, "vellora-service: %s: not started: %s%s%s\n", user, why,
          folder[0] != '\0' ? ": " : "", folder);
}

// One user of the start command. Every value is read afresh into buffers
// of this call alone, so nothing of the user listed before can count for
// this one. The user's lock is held across it, so that a folder choice or a
// pause made meanwhile is not scheduled over.
void Start_User(int etc, const char* user) {
  if (!Prepare_User_Folder(etc, user)) return;
  T_LINE_ conf, dir;
  User_File(conf, user, CONF_FILE_NAME);
  if (!conf.Ok() || !User_Folder(dir, user).Ok()) return;
  T_USER_LOCK_ lock;
  T_USER_LOCK_RESULT_ locked = lock.Take(dir.Text());
  if (locked == USER_LOCK_GONE) return;
  if (locked != USER_LOCK_HELD) {
    Report_Not_Started(user, "", "its settings stayed locked");
    return;
  }

  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused) return;

  char folder[PATH_BUF_SIZE] = "";
  int size = PATH_BUF_SIZE;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder, &size);
  if (folder[0] == '\0') return;

  char* phy_path = nullptr;
  if (Get_Phy_Path(folder, &phy_path) != 0 || phy_path == nullptr) {
    Report_Not_Started(user, folder, "the folder names no share folder");
    return;
  }
  int exists = 0;
  if (Check_Folder(phy_path, &exists) < 0 || exists == 0) {
    Report_Not_Started(user, folder, "the folder is missing or unusable");
    return;
  }

  char sync[PATH_BUF_SIZE] = "";
  size = PATH_BUF_SIZE;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync, &size);

  // The schedule entry and the first run come before the engine's files in
  // the sync folder are cleared away.
  if (Add_Grive_To_Crontabe(user, phy_path, sync) == -2) {
    Report_Not_Started(user, folder, "its schedule entry could not be registered");
  }
  Remove_Engine_Files(user, phy_path);
}

void Stop_User(const char* user) {
  Stop_Grive(user);
  Del_Grive_From_Crontabe(user);
  Remove_Turn_Files(user);
}

// ---- Commands ---------------------------------------------------------------

int Cmd_Start(int, char**) {
  // A stop that ended halfway leaves no queue held.
  Hold_Turns(false);
  int etc = open(App_Etc_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (etc < 0) return 0;
  Close_Etc_Dir(etc);
  DIR* listing = fdopendir(etc);
  if (listing == nullptr) {
    close(etc);
    return 0;
  }
  while (dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    Start_User(dirfd(listing), entry->d_name);
  }
  closedir(listing);
  return 0;
}

int Cmd_Stop(int, char**) {
  // A pass that waits for its turn must not take the one that a pass
  // stopped a moment earlier leaves, before its own user's stop comes.
  Hold_Turns(true);
  For_Each_User(Stop_User);
  Hold_Turns(false);
  return 0;
}

int Cmd_Deluser(int, char** argv) {
  const char* user = argv[2];
  // The name still stops and unschedules when it names no folder to remove.
  Stop_User(user);
  Remove_User_Folder(user);
  return 0;
}

struct T_COMMAND_ {
  const char* word;
  int args;  // arguments the command needs, its own word included
  int (*run)(int argc, char** argv);
};

const T_COMMAND_ COMMANDS[] = {
    {"start", 1, Cmd_Start},
    {"stop", 1, Cmd_Stop},
    {"deluser", 2, Cmd_Deluser},
};

const T_COMMAND_* Find_Command(int argc, char** argv) {
  if (argc < 2) return nullptr;
  for (const T_COMMAND_& row : COMMANDS) {
    if (strcmp(row.word, argv[1]) != 0) continue;
    if (argc - 1 < row.args) return nullptr;
    // Every argument a command needs must be non-empty.
    for (int i = 2; i <= row.args; ++i) {
      if (argv[i][0] == '\0') return nullptr;
    }
    return &row;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Started with SIGCHLD ignored, as init or a web server may leave it, the
  // command runner could collect no exit status, and every script and run
  // started from here would inherit the ignored signal.
  signal(SIGCHLD, SIG_DFL);
  const T_COMMAND_* command = Find_Command(argc, argv);
  if (command == nullptr) {
    fputs(USAGE, stdout);
    return 255;
  }
  command->run(argc, argv);
  return 0;
}
