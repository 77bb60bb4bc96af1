// vellora-service: starts the sync of every user whose settings allow it,
// stops the sync of every user, or removes the sync of one deleted user.
// The users are the entries of the app etc directory.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include "line.h"
#include "names.h"
#include "outside.h"
#include "paths.h"
#include "platform.h"
#include "user_folder.h"
#include "tool.h"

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

// Deletes a file of the engine's from the sync folder itself.
void Remove_Sync_Folder_File(const char* phy_path, const char* name) {
  T_LINE_ path;
  path.Add(phy_path).Add("/").Add(name);
  if (path.Ok()) Remove_File(path.Text());
}

// One user of the start command. Every value is read afresh into buffers
// of this call alone, so nothing of the user listed before can count for
// this one.
void Start_User(const char* user) {
  T_LINE_ conf;
  User_Folder(conf, user).Add("/").Add(CONF_FILE_NAME);
  if (!conf.Ok()) return;

  int paused = 0;
  Get_Conf_File_Boolean_Value(conf.Text(), CONF_SECTION, KEY_PAUSED, &paused);
  if (paused) return;

  char folder[PATH_BUF_SIZE] = "";
  int size = PATH_BUF_SIZE;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_FOLDER, folder, &size);
  if (folder[0] == '\0') return;

  char* phy_path = nullptr;
  if (Get_Phy_Path(folder, &phy_path) != 0 || phy_path == nullptr) return;
  int exists = 0;
  if (Check_Folder(phy_path, &exists) < 0 || exists == 0) return;

  char sync[PATH_BUF_SIZE] = "";
  size = PATH_BUF_SIZE;
  Get_Conf_File_String_Value(conf.Text(), CONF_SECTION, KEY_SYNC, sync, &size);

  // The schedule entry and the first run come before the engine's files in
  // the sync folder are cleared away.
  Add_Grive_To_Crontabe(user, phy_path, sync);
  Remove_Sync_Folder_File(phy_path, GRIVE_AUTH_FILE);
  Remove_Sync_Folder_File(phy_path, GRIVE_STATE_FILE);
}

void Stop_User(const char* user) {
  Stop_Grive(user);
  Del_Grive_From_Crontabe(user);
}

// True when name names exactly one entry directly inside the app etc
// directory, so that removing it can reach nothing else.
bool Names_One_Etc_Entry(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

void Remove_User_Folder(const char* user) {
  if (!Names_One_Etc_Entry(user)) return;
  T_LINE_ folder;
  User_Folder(folder, user);
  T_LINE_ command;
  command.Add(TOOL_RM).Add(" -rf -- ").Add_Quoted(folder.Text());
  if (!folder.Ok() || !command.Ok()) return;
  int status = 0;
  Execute_Command(status, "%s", command.Text());
}

// ---- Commands ---------------------------------------------------------------

int Cmd_Start(int, char**) {
  For_Each_User(Start_User);
  return 0;
}

int Cmd_Stop(int, char**) {
  For_Each_User(Stop_User);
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
  const T_COMMAND_* command = Find_Command(argc, argv);
  if (command == nullptr) {
    fputs(USAGE, stdout);
    return 255;
  }
  command->run(argc, argv);
  return 0;
}
