#include "record.h"

#include <stdint.h>
#include <stdio.h>

#include "disk_full.h"
#include "line.h"
#include "names.h"
#include "partial_file.h"
#include "paths.h"
#include "platform.h"
#include "user_dir.h"
#include "user_lock.h"
#include "replies.h"
#include "failure_scan.h"
#include "run_log.h"

namespace {

// The section the settings are recorded in: the file's first one. A file
// without any section gets a "user" section, so that the failure is still
// recorded where every reader looks for it. Null when it cannot be added.
T_STR_SECT_NODE_* Settings_Section(T_STR_SECT_NODE_** list) {
  if (*list == nullptr) Create_Sect_Node(list, CONF_SECTION);
  return *list;
}

// "error" and then "paused"; false as soon as one cannot be set.
bool Set_Outcome(T_STR_SECT_NODE_* section, int64_t error, const char* paused) {
  return Set_Pair_Integer_Value(&section->pairs, KEY_ERROR, error) == 0 &&
         Set_Pair_String_Value(&section->pairs, KEY_PAUSED, paused) == 0;
}

// A disk-full failure: is the space still short for the file that failed?
int Record_Disk_Full(T_STR_SECT_NODE_* section, const char* relative, bool* changed) {
  char folder[SETTING_BUF_SIZE] = "";
  char stored[SETTING_BUF_SIZE] = "";
  int size = SETTING_BUF_SIZE;
  Get_Pair_String_Value(section->pairs, KEY_FOLDER, folder, &size);

  T_LINE_ file;
  bool have_file = Partial_File_Path(folder, relative, file);

  // Without a share there is no free space to be found: the space counts
  // as short, and the sync stays paused until a folder is chosen.
  char share[SETTING_BUF_SIZE];
  Share_Name_Of(folder, share, sizeof share);
  int64_t avail = 0;
  if (share[0] != '\0') Get_Share_Avail_Size(share, &avail);

  int64_t file_size = 0;
  if (Get_Pair_String_Value(section->pairs, KEY_LAST_FILE_SIZE, stored, &size) == 0) {
    file_size = Size_From_Text(stored);
  } else if (have_file) {
    file_size = Partial_File_Size(file.Text());
  }

  if (!Is_Space_Short(file_size, avail)) {
    *changed = Set_Outcome(section, RUN_ERROR_NONE, "No");
    return *changed ? 0 : -1;
  }
  if (Set_Pair_Integer_Value(&section->pairs, KEY_LAST_FILE_SIZE, file_size) != 0) return -1;
  if (have_file) Remove_Partial_File(file.Text());
  *changed = Set_Outcome(section, RUN_ERROR_DISK_FULL, "Yes");
  return -1;
}

}  // namespace

int Record_Run_Error(const char* user, int kind, const char* relative) {
  // One hold of the user's lock from the read to the write: a folder choice
  // or a pause written in between would otherwise be undone by the
  // write-back. Another account's process can hold it, so the wait has a
  // bound; the recorder then records nothing rather than write over a
  // change it has not seen.
  T_USER_LOCK_ lock;
  T_USER_LOCK_RESULT_ locked = lock.Take(user);
  if (locked == USER_LOCK_GONE) {
    printf(REPLY_CODE, ERR_USER_FOLDER);
    return -1;
  }
  T_LINE_ conf;
  if (locked != USER_LOCK_HELD || !lock.Dir().Path_For_Settings(CONF_FILE_NAME, conf)) return -1;
  T_STR_SECT_NODE_* list = nullptr;
  int result = -1;
  if (Read_Conf_File(conf.Text(), &list) >= 0) {
    bool changed = false;
    if (T_STR_SECT_NODE_* section = Settings_Section(&list)) {
      if (kind == RUN_ERROR_DISK_FULL) {
        result = Record_Disk_Full(section, relative, &changed);
      } else {
        changed = Set_Outcome(section, kind, "Yes");
      }
    }
    // "Cleared" only when it is in the file.
    if (changed && Update_Conf_File(conf.Text(), list) != 0) result = -1;
  }
  if (list != nullptr) Release_Sect_List(list);
  return result;
}

int Check_Run_Log(const char* user) {
  T_USER_DIR_ dir;
  if (!dir.Open(user)) return 0;
  FILE* file = Open_Latest_Log(dir);
  if (file == nullptr) return 0;
  T_RUN_LOG_SCAN_ scan;
  Scan_Run_Log(file, &scan);
  fclose(file);
  if (!scan.error_seen) return 0;

  char relative[PATH_BUF_SIZE];
  bool named = Relative_Path_Of(&scan, relative, sizeof relative);
  return Record_Run_Error(user, scan.failure_kind, named ? relative : nullptr);
}
