// The child that runs for a user inherits nothing of its parent's but what
// it is given: no descriptor above standard error, no variable beyond PATH,
// HOME, LANG and the VELLORA_* ones, no ignored or blocked signal, no
// session.
#include "as_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

// In the child: one line per thing it holds, written to standard output.
void Report(void*) {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != dirfd(d)) out += "fd " + std::to_string(fd) + "\n";
    }
    closedir(d);
  }
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  struct sigaction term;
  sigaction(SIGTERM, nullptr, &term);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  out += "term " + std::string(term.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
  out += "usr1 " + std::string(sigismember(&mask, SIGUSR1) ? "blocked" : "open") + "\n";
  out += "session " + std::string(getsid(0) == getpid() ? "own" : "parent's") + "\n";
  char cwd[256] = "";
  out += std::string("cwd ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  if (write(1, out.data(), out.size()) < 0) _exit(2);
  _exit(0);
}

TEST(StartAsUser, ChildInheritsNothingButWhatItIsGiven) {
  // What a request holds: a lock, a root-only log, its own pipe, a variable
  // of the web server's; an ignored SIGTERM and a blocked SIGUSR1.
  int held = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(dup2(held, 9), 0);
  setenv("HTTP_COOKIE", "sid=secret", 1);
  setenv("VELLORA_TEST_KEPT", "yes", 1);
  setenv("LANG", "C.UTF-8", 1);
  signal(SIGTERM, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);

  int out[2];
  ASSERT_EQ(0, pipe(out));
  T_CHILD_IO_ io;
  io.out = out[1];
  io.dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const T_RUN_AS_ own = {false, geteuid(), getegid()};
  pid_t pid = Start_As_User(own, io, Report, nullptr);
  ASSERT_GT(pid, 0);
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(0, Wait_Bounded(pid, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;

  EXPECT_NE(got.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("fd 3"), std::string::npos) << got;
  EXPECT_EQ(got.find("fd 9"), std::string::npos) << got;
  EXPECT_EQ(got.find("HTTP_COOKIE"), std::string::npos) << got;
  EXPECT_NE(got.find("env VELLORA_TEST_KEPT=yes\n"), std::string::npos) << got;
  EXPECT_NE(got.find("env LANG=C.UTF-8\n"), std::string::npos) << got;
  EXPECT_NE(got.find("env PATH="), std::string::npos) << got;
  EXPECT_NE(got.find("env HOME=/\n"), std::string::npos) << got;
  size_t vars = 0;
  for (size_t at = 0; (at = got.find("\nenv ", at)) != std::string::npos; ++at) ++vars;
  EXPECT_EQ(vars, 4u + (getenv("VELLORA_ROOT") != nullptr ? 1 : 0)) << got;
  EXPECT_NE(got.find("term default\n"), std::string::npos) << got;
  EXPECT_NE(got.find("usr1 open\n"), std::string::npos) << got;
  EXPECT_NE(got.find("session own\n"), std::string::npos) << got;
  EXPECT_NE(got.find("cwd /tmp\n"), std::string::npos) << got;

  close(io.dir);
  close(9);
  close(held);
  signal(SIGTERM, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  unsetenv("HTTP_COOKIE");
  unsetenv("VELLORA_TEST_KEPT");
}

}  // namespace
