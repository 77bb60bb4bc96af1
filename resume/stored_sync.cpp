/*
 * Fills the caller's struct step by step and returns at the first step that fails, leaving the
 * fields of later steps as they were.
 */
#include "stored_sync.h"

#include "names.h"
#include "platform.h"

T_STORED_SYNC_RESULT_ Read_Stored_Sync(const char* conf, T_STORED_SYNC_* out) {
  int size = sizeof out->folder;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_FOLDER, out->folder, &size);
  if (out->folder[0] == '\0') return STORED_SYNC_NO_FOLDER;
  // Cleared so that a reused struct cannot pass the null test below with an old path.
  out->phy = nullptr;
  if (Get_Phy_Path(out->folder, &out->phy) != 0 || out->phy == nullptr) return STORED_SYNC_NO_SHARE;
  int exists = 0;
  if (Check_Folder(out->phy, &exists) < 0 || exists == 0) return STORED_SYNC_UNUSABLE;
  size = sizeof out->sync;
  Get_Conf_File_String_Value(conf, CONF_SECTION, KEY_SYNC, out->sync, &size);
  return STORED_SYNC_READY;
}
