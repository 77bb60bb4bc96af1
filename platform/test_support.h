// Shared by the platform libraries' unit tests.
//
// The fixed paths are resolved once per process, so a test program has one
// sandbox root, made on first use and set as VELLORA_ROOT before any path is
// asked for. Cases keep apart by working in folders of their own.
#ifndef VELLORA_PLATFORM_TEST_SUPPORT_H
#define VELLORA_PLATFORM_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sandbox.h"

// The root lives until the test program ends and is removed then, by the
// process that made it only: children leave with _exit anyway.
inline const Sandbox& Test_Root() {
  static Sandbox* root = nullptr;
  static pid_t owner = 0;
  if (root == nullptr) {
    root = new Sandbox();
    owner = getpid();
    setenv("VELLORA_ROOT", root->Root().c_str(), 1);
    atexit([] {
      if (getpid() == owner) delete root;
    });
  }
  return *root;
}

// A fresh folder beneath the root, open to every account.
inline std::string Test_Folder(const std::string& name) {
  std::string path = Test_Root().Path("t/" + name);
  Sandbox::Make_Dirs(path);
  chmod(Test_Root().Path("t").c_str(), 0777);
  chmod(path.c_str(), 0777);
  return path;
}

// Runs body in a forked child and gives its result (0..255), or -1 when the
// child did not end normally. With unprivileged, a child running as root
// first becomes "nobody", so that file modes bind it. The child leaves with
// _exit: the parent's stdio buffers and static objects are not its own.
inline int Run_In_Child(const std::function<int()>& body, bool unprivileged = false) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(254);
    }
    _exit(body() & 0xff);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif
