// Figures for the process-table walk, printed, not judged: every status
// request asks whether the user's run is active, and every pause, folder
// choice and unlink stops the user's engines, so both walk the whole
// process table of a busy appliance.
//
// For 0, 500 and 2000 extra processes (each a sleep with a 4 KB argv[0]) of
// another account, and then 2000 of root's, for a user without an account
// (as every sandbox user is) and one with an account (daemon, standing in
// for an appliance user):
//   - the CPU time of one whole status request (vellora-cgi in a sandbox
//     root), median of 7, and its ratio to the request without extra
//     processes;
//   - the CPU time of Is_Grive_Idle in this process, median of 7;
//   - the floor of any walk: the listing and one fstatat a process, and for
//     a name without an account a read of each root process's command line;
//     then the least ratio to the request that such a walk allows;
//   - for scale, the walk as it was: stat and status read of every process.
// The owner of /proc/<pid> sorts out other accounts' processes with one
// fstatat each; for a name without an account root's take the whole read,
// so the last row is its dearest case, and no case of a user with an
// account.
//
// Usage: runs_perftest   (as root, after ctest -R stage_install)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool.h"

namespace {

constexpr int ROUNDS = 7;
constexpr uid_t OTHER_ACCOUNT = 65534;  // nobody

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Cpu_Ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The CPU time of this process that run takes, median of ROUNDS.
template <class F>
double Median_Cpu_Ms(F run) {
  std::vector<double> times;
  for (int i = 0; i < ROUNDS; ++i) {
    double start = Cpu_Ms();
    run();
    times.push_back(Cpu_Ms() - start);
  }
  return Median(times);
}

double Children_Cpu_Ms() {
  rusage use;
  getrusage(RUSAGE_CHILDREN, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// The CPU of one status request, median of ROUNDS.
double Status_Cpu_Ms(const Sandbox& sbx, const std::string& user) {
  std::vector<double> cpu;
  for (int i = 0; i < ROUNDS; ++i) {
    double before = Children_Cpu_Ms();
    sbx.Cgi("act=status", user);
    cpu.push_back(Children_Cpu_Ms() - before);
  }
  return Median(cpu);
}

// Calls visit with /proc open and the entry name of every process.
template <class F>
void For_Each_Process(F visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') visit(dirfd(dir), e->d_name);
  }
  closedir(dir);
}

int Process_Count() {
  int n = 0;
  For_Each_Process([&](int, const char*) { ++n; });
  return n;
}

// A file of the process read once, up to the buffer's size.
void Read_Once(int proc, const char* pid, const char* file, char* buf, size_t size) {
  std::string path = std::string(pid) + "/" + file;
  int fd = openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = read(fd, buf, size);
  (void)ignored;
  close(fd);
}

// The walk as it was: stat and status of every process.
void Old_Walk() {
  char buf[4096];
  For_Each_Process([&](int proc, const char* pid) {
    for (const char* file : {"stat", "status"}) Read_Once(proc, pid, file, buf, sizeof buf);
  });
}

// The least any walk of the process list costs: the listing and one
// fstatat of /proc/<pid> for every process (its owner); with root_args, the
// command line read of every root process too, which a name without an
// account needs. What the kernel does for these calls is the floor of the
// walk, whatever the code around them.
void Floor_Walk(bool root_args) {
  char buf[8192 + 2];
  For_Each_Process([&](int proc, const char* pid) {
    struct stat st;
    if (fstatat(proc, pid, &st, 0) == 0 && root_args && st.st_uid == 0) {
      Read_Once(proc, pid, "cmdline", buf, sizeof buf);
    }
  });
}

std::vector<pid_t> Start_Sleepers(int count, uid_t uid) {
  std::vector<pid_t> started;
  std::string long_arg(4096, 'a');
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      execl("/bin/sleep", long_arg.c_str(), "600", (char*)nullptr);
      _exit(127);
    }
    if (pid > 0) started.push_back(pid);
  }
  // Every one of them has become sleep.
  usleep(500 * 1000);
  return started;
}

void End(std::vector<pid_t>* pids) {
  for (pid_t pid : *pids) kill(pid, SIGKILL);
  for (pid_t pid : *pids) waitpid(pid, nullptr, 0);
  pids->clear();
}

// A user with settings in the sandbox.
void Make_User(const Sandbox& sbx, const std::string& user) {
  Sandbox::Make_Dirs(sbx.Volume() + "/Public/" + user);
  Sandbox::Make_Dirs(sbx.User_Dir(user));
  Sandbox::Write_File(sbx.User_Dir(user) + "/.config",
                      "[user]\npaused=\"No\"\nfolder=\"/Public/" + user + "\"\nsync=\"upload\"\n");
}

}  // namespace

int main() {
  Sandbox sbx;
  const std::string nameless = "rpuser", account = "daemon";
  Make_User(sbx, nameless);
  Make_User(sbx, account);
  // The library reads the root from the environment, once.
  setenv("VELLORA_ROOT", sbx.Root().c_str(), 1);

  printf("CPU time; ratios to the same request without extra processes.\n\n");
  printf("| extra processes | processes | status, no account | ratio | status, account | ratio "
         "| Is_Grive_Idle, no account | account | floor walk, no account | account "
         "| stat+status of all (as before) |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  double base[2] = {0, 0};
  double floor_base[2] = {0, 0};
  std::string floors;
  const struct {
    int count;
    uid_t uid;
    const char* whose;
  } rows[] = {{0, OTHER_ACCOUNT, ""},
              {500, OTHER_ACCOUNT, " of another account"},
              {2000, OTHER_ACCOUNT, " of another account"},
              {2000, 0, " of root"}};
  for (const auto& row : rows) {
    std::vector<pid_t> extra = Start_Sleepers(row.count, row.uid);
    double status[2];
    double idle[2];
    const std::string users[2] = {nameless, account};
    for (int u = 0; u < 2; ++u) {
      status[u] = Status_Cpu_Ms(sbx, users[u]);
      if (row.count == 0) base[u] = status[u];
      idle[u] = Median_Cpu_Ms([&] { Is_Grive_Idle(users[u].c_str()); });
    }
    double floor_walk[2];
    for (int u = 0; u < 2; ++u) {
      floor_walk[u] = Median_Cpu_Ms([&] { Floor_Walk(u == 0); });
      if (row.count == 0) floor_base[u] = floor_walk[u];
    }
    double old_walk = Median_Cpu_Ms(Old_Walk);
    printf("| %d%s | %d | %.1f ms | %.2f | %.1f ms | %.2f | %.2f ms | %.2f ms | %.2f ms | %.2f ms "
           "| %.2f ms |\n",
           row.count, row.whose, Process_Count(), status[0], status[0] / base[0], status[1],
           status[1] / base[1], idle[0], idle[1], floor_walk[0], floor_walk[1], old_walk);
    fflush(stdout);
    // The least ratio any walk allows: the request without the extra
    // processes plus what the floor walk grew by with them.
    char line[200];
    snprintf(line, sizeof line, "%d%s: no account %.2f, account %.2f\n", row.count, row.whose,
             (base[0] + floor_walk[0] - floor_base[0]) / base[0],
             (base[1] + floor_walk[1] - floor_base[1]) / base[1]);
    floors += line;
    End(&extra);
  }
  printf("\nThe least ratio a walk of the process list allows (the request without the extra\n"
         "processes, plus what the floor walk grew by):\n%s", floors.c_str());
  return 0;
}
