#include "root.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// A sandbox root this long leaves too little room for the paths beneath it.
constexpr size_t ROOT_MAX = 2048;

char g_root[ROOT_MAX + 1];
bool g_root_ready = false;

}  // namespace

const char* Vellora_Root() {
  if (!g_root_ready) {
    const char* env = getenv("VELLORA_ROOT");
    if (env == nullptr) env = "";
    size_t n = strlen(env);
    while (n > 0 && env[n - 1] == '/') n--;
    if (n > ROOT_MAX) {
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
