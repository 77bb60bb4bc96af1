// The shell command runner.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "line.h"
#include "platform.h"

namespace {

// In the forked child only async-signal-safe calls are allowed, and exit()
// would run the parent's atexit handlers and flush its stdio a second time.
[[noreturn]] void Run_Child(const char* line) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // The caller's standard output carries the CGI reply: the command must
  // not write into it.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(127);
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(null_fd, fd) < 0) _exit(127);
  }
  if (null_fd > 2) close(null_fd);
  execl("/bin/sh", "sh", "-c", line, (char*)nullptr);
  _exit(127);
}

int Wait_For(pid_t pid, int& status) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status = 128 + WTERMSIG(raw);
  } else {
    status = -1;
  }
  return 0;
}

}  // namespace

int Execute_Command(int& status, const char* format, ...) {
  if (format == nullptr) return -1;
  char line[PATH_BUF_SIZE];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A shortened command line would run some other command.
  if (n < 0 || n >= (int)sizeof line) return -1;

  // Whatever the caller has buffered must not be written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) Run_Child(line);
  return Wait_For(pid, status);
}
