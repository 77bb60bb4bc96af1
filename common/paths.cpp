/*
 * Builds each fixed path on its first use and keeps it in a static buffer, which later calls
 * return as it is. The pointers are not the caller's to free, and a root changed after the first
 * use has no effect.
 */
#include "paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "names.h"
#include "root.h"

namespace {

struct T_ROOTED_ {
  const char* tail;
  char path[PATH_BUF_SIZE];
  bool ready;
};

T_ROOTED_ g_app = {"/usr/local/Quessel/vellora/", {0}, false};
T_ROOTED_ g_bin = {"/usr/local/Quessel/vellora/bin/", {0}, false};
T_ROOTED_ g_etc = {"/usr/local/Quessel/vellora/etc/", {0}, false};
T_ROOTED_ g_volume = {"/volume1", {0}, false};
T_ROOTED_ g_sessions = {"/var/run/quessel/sessions/", {0}, false};

const char* Resolve(T_ROOTED_& p) {
  if (!p.ready) {
    // Root and tail are joined with nothing between them: "/tmp/t" and "/volume1" give
    // "/tmp/t/volume1".
    snprintf(p.path, sizeof p.path, "%s%s", Vellora_Root(), p.tail);
    p.ready = true;
  }
  return p.path;
}

}  // namespace

const char* App_Dir() { return Resolve(g_app); }
const char* App_Bin_Dir() { return Resolve(g_bin); }
const char* App_Etc_Dir() { return Resolve(g_etc); }
int Open_App_Etc_Dir() { return open(App_Etc_Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
const char* Volume_Dir() { return Resolve(g_volume); }
const char* Session_Dir() { return Resolve(g_sessions); }
