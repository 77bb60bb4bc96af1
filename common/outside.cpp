#include "outside.h"

#include <string.h>

#include "line.h"
#include "paths.h"

const char* Mode_Flag_Words(const char* mode) {
  if (mode == nullptr) return "";
  for (const T_MODE_FLAGS_& row : MODE_FLAGS) {
    if (strcmp(row.mode, mode) == 0) return row.words;
  }
  return "";
}

T_LINE_& Add_Program(T_LINE_& line, const char* program) {
  T_LINE_ path;
  path.Add(App_Bin_Dir()).Add(program);
  if (path.Ok()) return line.Add_Quoted(path.Text());
  // More than the line can ever hold: it overflows without reading anything.
  return line.Add_Bytes("", PATH_BUF_SIZE);
}
