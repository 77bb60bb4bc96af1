#include "rooted.h"

#include "line.h"
#include "root.h"

namespace {

// Built once, on first use; the root does not change while a process runs.
const char* Rooted(T_LINE_& path, const char* tail) {
  if (path.Length() == 0) path.Add(Vellora_Root()).Add(tail);
  return path.Text();
}

T_LINE_ g_volume;
T_LINE_ g_sessions;

}  // namespace

const char* Platform_Volume_Dir() { return Rooted(g_volume, "/volume1"); }
const char* Platform_Session_Dir() { return Rooted(g_sessions, "/var/run/quessel/sessions/"); }
