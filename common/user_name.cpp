/*
 * Refuses names that would lead out of the etc folder, mean the folder itself or look like an
 * option.
 */
#include "user_name.h"

#include <string.h>

#include "names.h"

bool Is_User_Name_Usable(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
  size_t n = strnlen(name, USER_NAME_MAX + 1);
  if (n > (size_t)USER_NAME_MAX) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}
