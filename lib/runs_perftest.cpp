// Figures for the running test and the stop, printed, not judged: every
// status request makes the running test, and every pause, folder choice and
// unlink a stop, so both walk the whole process table of a busy appliance.
// Medians of 7 rounds, first on the machine's table as it is, then with
// 1000 more processes (each with a 4 KB argv[0]), beside the pipeline that
// the running test used to be: ps, grep -v grep, grep -F.
//
// Usage: runs_perftest
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool.h"

namespace {

constexpr int ROUNDS = 7;
constexpr int EXTRA = 1000;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

template <class F>
double Median_Ms(F run) {
  std::vector<double> times;
  for (int i = 0; i < ROUNDS; ++i) {
    double start = Now();
    run();
    times.push_back((Now() - start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int Process_Count() {
  int n = 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
  closedir(dir);
  return n;
}

void Report(const char* what) {
  const char* user = "perftest-nobody";
  double idle = Median_Ms([&] { Is_Grive_Idle(user); });
  double stop = Median_Ms([&] { Stop_Grive(user); });
  double pipeline = Median_Ms([&] {
    int ignored = system(
        "ps -e -o pid,user,args 2>/dev/null | grep -v grep | grep -qF 'grivewrap.sh perftest-nobody'");
    (void)ignored;
  });
  printf("%-34s %5d processes   Is_Grive_Idle %7.2f ms   Stop_Grive %7.2f ms   "
         "ps | grep %7.2f ms\n",
         what, Process_Count(), idle, stop, pipeline);
}

}  // namespace

int main() {
  Report("the machine as it is");

  std::vector<pid_t> extra;
  std::string long_arg(4096, 'a');
  for (int i = 0; i < EXTRA; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", long_arg.c_str(), "600", (char*)nullptr);
      _exit(127);
    }
    if (pid > 0) extra.push_back(pid);
  }
  // Every one of them has become sleep.
  usleep(500 * 1000);
  Report("with 1000 more, 4 KB argv[0] each");
  for (pid_t pid : extra) kill(pid, SIGKILL);
  for (pid_t pid : extra) waitpid(pid, nullptr, 0);
  return 0;
}
