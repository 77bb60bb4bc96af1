#include "paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "names.h"

namespace {

// A sandbox root this long leaves too little room for the paths beneath it.
constexpr size_t ROOT_MAX = 2048;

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
char g_root[ROOT_MAX + 1];
bool g_root_ready = false;

const char* Resolve(T_ROOTED_& p) {
  if (!p.ready) {
    snprintf(p.path, sizeof p.path, "%s%s", Vellora_Root(), p.tail);
    p.ready = true;
  }
  return p.path;
}

}  // namespace

const char* Vellora_Root() {
  if (!g_root_ready) {
    const char* env = getenv("VELLORA_ROOT");
    if (env == nullptr) env = "";
    size_t n = strlen(env);
    while (n > 0 && env[n - 1] == '/') n--;
    if (n > ROOT_MAX) {
      // Refuse rather than act on some other, shortened root.
      static const char msg[] = "VELLORA_ROOT is too long\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(125);
    }
    memcpy(g_root, env, n);
    g_root[n] = '\0';
    g_root_ready = true;
  }
  return g_root;
}

const char* App_Dir() { return Resolve(g_app); }
const char* App_Bin_Dir() { return Resolve(g_bin); }
const char* App_Etc_Dir() { return Resolve(g_etc); }
const char* Volume_Dir() { return Resolve(g_volume); }
const char* Session_Dir() { return Resolve(g_sessions); }
