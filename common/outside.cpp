#include "outside.h"

#include <string.h>

const char* Mode_Flag_Words(const char* mode) {
  if (mode == nullptr) return "";
  for (const T_MODE_FLAGS_& row : MODE_FLAGS) {
    if (strcmp(row.mode, mode) == 0) return row.words;
  }
  return "";
}
