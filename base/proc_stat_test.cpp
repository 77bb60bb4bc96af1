#include "proc_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "clock.h"

namespace {

// A sleep whose command line is total bytes long, its words each ended by
// a NUL: a long first word, then "60".
class T_SLEEPER_ {
 public:
  explicit T_SLEEPER_(size_t total) : m_first(total - 4, 'a') {
    m_expected = m_first + '\0' + "60" + '\0';
    m_pid = fork();
    if (m_pid == 0) {
      execl("/bin/sleep", m_first.c_str(), "60", (char*)nullptr);
      _exit(127);
    }
  }
  ~T_SLEEPER_() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t Pid() const { return m_pid; }
  const std::string& Expected() const { return m_expected; }

 private:
  std::string m_first;
  std::string m_expected;
  pid_t m_pid;
};

std::string Read_By_Pid(pid_t pid, size_t cap) {
  std::string buf(cap, '\0');
  size_t len = Read_Proc_Args(pid, &buf[0], cap);
  EXPECT_EQ(buf[len], '\0');
  return buf.substr(0, len);
}

std::string Read_Through_Proc(pid_t pid, size_t cap) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(proc, 0);
  std::string buf(cap, '\0');
  size_t len = Read_Proc_Args_At(proc, std::to_string(pid).c_str(), &buf[0], cap);
  close(proc);
  EXPECT_EQ(buf[len], '\0');
  return buf.substr(0, len);
}

// A command line is read whole, however it lies against the kernel's
// pages (a read that ends on a page boundary is followed by another), and
// cut at the cap; the two readers agree.
TEST(ProcArgs, ReadWholeAroundPageEdgesAndCutAtTheCap) {
  constexpr size_t CAP = 8192 + 2;
  for (size_t total : {size_t(16), size_t(4095), size_t(4096), size_t(4097), size_t(8192),
                       size_t(8193), size_t(12288)}) {
    SCOPED_TRACE("command line of " + std::to_string(total) + " bytes");
    T_SLEEPER_ sleeper(total);
    ASSERT_GT(sleeper.Pid(), 0);
    const std::string want = sleeper.Expected().substr(0, CAP - 1);
    // Until the child has become sleep, it shows the test's own line.
    const int64_t deadline = Monotonic_Ms() + 5000;
    while (Read_By_Pid(sleeper.Pid(), CAP) != want && Monotonic_Ms() < deadline) Pause_Ms(5);
    EXPECT_EQ(Read_By_Pid(sleeper.Pid(), CAP), want);
    EXPECT_EQ(Read_Through_Proc(sleeper.Pid(), CAP), want);
  }
}

// A process that is gone, and a name that is none, read as nothing.
TEST(ProcArgs, NothingForAProcessThatIsGone) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(Read_By_Pid(pid, 64), "");
  EXPECT_EQ(Read_Through_Proc(pid, 64), "");
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char buf[8];
  EXPECT_EQ(Read_Proc_Args_At(proc, std::string(100, '1').c_str(), buf, sizeof buf), 0u);
  close(proc);
}

}  // namespace
