// vellora-tether: runs a program that ends with the process that started it.
//
//   VELLORA_TETHER_PARENT=<pid> vellora-tether PROGRAM [ARG...]
//
// The wrapper starts the engine through it, so that an engine never outlives
// its wrapper: killed (also with SIGKILL, which no trap of the shell sees),
// the wrapper takes its engine along, and no engine goes on uploading out of
// the reach of the pass queue's bound and of the lock that keeps one pass per
// user. The kernel sends the signal when the parent ends; a parent that ended
// before the signal was asked for is caught by comparing the parent's id with
// the one the wrapper named ($$). The environment variable goes before the
// program runs, and so does this program's image: exec keeps the tie.
//
// Exit status: PROGRAM's, or 127 when it cannot be run, 2 on a usage error,
// 1 when the parent had already ended.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr char PARENT_VARIABLE[] = "VELLORA_TETHER_PARENT";

bool Parse_Pid(const char* text, pid_t* pid) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*end != '\0' || value <= 1) return false;
  *pid = (pid_t)value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = 0;
  if (argc < 2 || !Parse_Pid(getenv(PARENT_VARIABLE), &parent)) {
    fputs("usage: VELLORA_TETHER_PARENT=PID vellora-tether PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  unsetenv(PARENT_VARIABLE);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    perror("vellora-tether: prctl");
    return 1;
  }
  if (getppid() != parent) return 1;
  execv(argv[1], argv + 1);
  fprintf(stderr, "vellora-tether: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
