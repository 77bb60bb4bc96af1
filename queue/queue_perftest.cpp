// Figures for the pass queue, printed, not judged (after ctest -R
// stage_install), with the test-only timed engine and this program in the
// scheduler's place:
//
//   - the hand-over: from one engine's end to the start of the engine of
//     the pass that waited for its turn (N = 1, a chain of passes);
//   - the waiters' CPU while one account empties and rewrites its own claim
//     100 times a second, against the same time without it;
//   - the CPU of waiting passes per waiting minute with every user's pass
//     started at each round, at 200 and 1,000 users (or the counts given).
//
// Usage: queue_perftest [USERS...]     everything
//        queue_perftest users [USERS...]   the waiting CPU per minute alone
// Users have no system account: every pass runs as root, and the claims are
// root's.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "proc_stat.h"
#include "sandbox.h"
#include "timed_engine.h"
#include "turns.h"

namespace {

std::string App(const Sandbox& sbx) { return sbx.Root() + "/usr/local/Quessel/vellora"; }

void Limit(const Sandbox& sbx, int n) {
  Sandbox::Write_File(App(sbx) + "/max_passes", std::to_string(n) + "\n");
}

std::string User(int i) { return "qp" + std::to_string(i); }

// Users with settings, an account file and the queue's files, as a
// scheduling leaves them (made here directly: a start over 1,000 users
// would take the better part of the run).
void Add_Users(Sandbox& sbx, int count) {
  const std::string queue = App(sbx) + "/queue";
  Sandbox::Make_Dirs(queue + "/turns");
  Sandbox::Make_Dirs(queue + "/claims");
  for (const char* d : {"", "/turns", "/claims"}) chmod((queue + d).c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string u = User(i);
    std::string folder = Make_Sync_Folder(sbx, u);
    Make_User(sbx, u, {{"paused", "No"}, {"folder", folder}, {"sync", "upload"}});
    Sandbox::Write_File(sbx.User_Dir(u) + "/.grive", "account\n");
    Sandbox::Write_File(queue + "/turns/" + u, "");
    Sandbox::Write_File(queue + "/claims/" + u, "");
  }
}

void Start_Passes(const Sandbox& sbx, int from, int to) {
  std::string script;
  for (int i = from; i < to; ++i) {
    const std::string u = User(i);
    script += Shell_Word(sbx.Bin() + "grivewrap.sh") + " " + u + " " +
              Shell_Word(sbx.Volume() + "/Public/" + u) + " -U </dev/null >/dev/null 2>&1 &\n";
  }
  // As a file: one argument holds at most 128 KiB.
  Sandbox::Write_File(sbx.Path("round.sh"), script);
  sbx.Run({"/bin/sh", sbx.Path("round.sh")});
}

bool Is_Waiter(const T_PROCESS_& p) { return p.args.find("vellora-turn wait ") != std::string::npos; }

// CPU seconds of one process so far (user and system), from /proc.
double Cpu_Seconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  std::string stat = Sandbox::Read_File(path);
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields 14 and 15 (utime, stime), counted from the state (field 3).
  const char* p = stat.c_str() + at + 2;
  unsigned long long field[13] = {};
  for (int i = 0; i < 13; ++i) {
    while (*p == ' ') ++p;
    if (i >= 11) field[i] = strtoull(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  return (double)(field[11] + field[12]) / (double)sysconf(_SC_CLK_TCK);
}

// The waiting passes as they come and go: CPU and time seen of each.
struct T_WAITERS_ {
  struct T_SEEN_ {
    double cpu0 = -1, cpu = 0;
    long long first = 0, last = 0;
  };
  std::map<pid_t, T_SEEN_> seen;
  // The sandbox's own process list reads every process's environment: too
  // slow to catch waits of a second among a thousand wrappers. The waiting
  // helper names the sandbox's bin folder on its command line.
  void Sample(const Sandbox& sbx) {
    const long long now = Now_Ns();
    const std::string waiter = sbx.Bin() + "vellora-turn";
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* e = readdir(proc)) {
      pid_t pid = (pid_t)atoi(e->d_name);
      if (pid <= 0) continue;
      char args[4096];
      size_t len = Read_Proc_Args(pid, args, sizeof args);
      if (len == 0 || waiter != args || strcmp(args + strlen(args) + 1, "wait") != 0) continue;
      // From its waiting claim on: a pass that only finds the queue full,
      // and its start, are no waiting.
      const char* user = args + strlen(args) + 6;
      if (user >= args + len) continue;
      std::string claim = Sandbox::Read_File(App(sbx) + "/queue/claims/" + user);
      if (seen.count(pid) == 0 && claim.compare(0, 2, "W ") != 0) continue;
      T_SEEN_& s = seen[pid];
      double cpu = Cpu_Seconds(pid);
      if (s.cpu0 < 0) {
        s.cpu0 = cpu;
        s.first = now;
      }
      s.cpu = cpu;
      s.last = now;
    }
    closedir(proc);
  }
  // CPU after the first sighting, and waiting minutes, of those seen twice
  // or more.
  void Totals(double* cpu, double* minutes) const {
    *cpu = 0;
    *minutes = 0;
    for (const auto& kv : seen) {
      if (kv.second.last == kv.second.first) continue;
      *cpu += kv.second.cpu - kv.second.cpu0;
      *minutes += (kv.second.last - kv.second.first) / 60e9;
    }
  }
};

void Stop_All(Sandbox& sbx) {
  sbx.Run({sbx.Bin() + "vellora-service", "stop"});
  Sandbox::Wait_For([&] {
    for (const T_PROCESS_& p : sbx.Processes()) {
      if (p.args.find("grivewrap.sh") != std::string::npos) return false;
    }
    return true;
  }, 30);
}

void Hand_Over() {
  Sandbox sbx;
  Replace_Program(sbx, "grive", TIMED_ENGINE);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "0.5");
  Limit(sbx, 1);
  const int CHAIN = 8;
  Add_Users(sbx, CHAIN);
  // Two wait behind each pass (2N), so the chain is fed two at a time.
  Start_Passes(sbx, 0, 1);
  Sandbox::Wait_For([&] { return !Events(sbx).empty(); });
  for (int i = 1; i < CHAIN; ++i) {
    Start_Passes(sbx, i, i + 1);
    Sandbox::Wait_For([&] { return (int)Events(sbx).size() >= 2 * i - 1; }, 10);
  }
  Sandbox::Wait_For([&] { return (int)Events(sbx).size() >= 2 * CHAIN; }, 30);
  std::vector<T_EVENT_> events = Events(sbx);
  std::vector<double> gaps;
  long long last_end = -1;
  for (const T_EVENT_& e : events) {
    if (!e.start) {
      last_end = e.ns;
    } else if (last_end >= 0) {
      gaps.push_back((e.ns - last_end) / 1e6);
      last_end = -1;
    }
  }
  std::sort(gaps.begin(), gaps.end());
  if (gaps.empty()) {
    printf("hand-over: no pass waited for another\n");
  } else {
    printf("hand-over, engine end -> next engine start (N = 1, %zu hand-overs, 10 ms clock): "
           "median %.0f ms, max %.0f ms (goal < 100 ms)\n",
           gaps.size(), gaps[gaps.size() / 2], gaps.back());
  }
  Stop_All(sbx);
}

// One account's claim rewritten and emptied in a loop; the others wait.
double Waiting_Cpu(bool churn, double seconds) {
  Sandbox sbx;
  Replace_Program(sbx, "grive", TIMED_ENGINE);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "120");
  Limit(sbx, 2);
  Add_Users(sbx, 7);
  Start_Passes(sbx, 0, 2);
  Sandbox::Wait_For([&] { return Events(sbx).size() >= 2; });
  Start_Passes(sbx, 2, 6);
  T_WAITERS_ waiters;
  Sandbox::Wait_For([&] {
    int n = 0;
    for (const T_PROCESS_& p : sbx.Processes()) n += Is_Waiter(p) ? 1 : 0;
    return n == 4;
  });
  waiters.Sample(sbx);
  pid_t loop = -1;
  if (churn) {
    loop = fork();
    if (loop == 0) {
      const std::string claim = App(sbx) + "/queue/claims/" + User(6);
      T_CLAIM_LINE_ mine;
      mine.kind = CLAIM_WAIT;
      mine.pid = getpid();
      mine.start = 1;
      mine.since = Boot_Ticks();
      char line[CLAIM_MAX + 1];
      Format_Claim(mine, line);
      for (;;) {
        Sandbox::Write_File(claim, line);
        truncate(claim.c_str(), 0);
        usleep(10000);
      }
    }
  }
  usleep((useconds_t)(seconds * 1e6));
  waiters.Sample(sbx);
  if (loop > 0) {
    kill(loop, SIGKILL);
    waitpid(loop, nullptr, 0);
  }
  double cpu = 0, minutes = 0;
  waiters.Totals(&cpu, &minutes);
  Stop_All(sbx);
  return cpu;
}

// Passes started at each round, N = 2: most end at once, skipped; 2N wait.
// Every user has the queue's files, and every other user a claim left by a
// wrapper that was killed (a look that reads the whole folder costs more
// with more users). A round starts the passes of the first STARTED users:
// a burst of 1,000 wrapper starts every 10 s takes longer than the round on
// a loaded two-processor machine, and a skipped pass writes no claim, so
// the number of them changes nothing for the waiters but the load.
void Per_Minute(int users) {
  const double ROUND = 10.0, WATCH = 30.0;
  const int STARTED = std::min(users, 200);
  Sandbox sbx;
  Replace_Program(sbx, "grive", TIMED_ENGINE);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "3");
  Limit(sbx, 2);
  Add_Users(sbx, users);
  // Claims of a wrapper long gone: they count for nothing.
  T_CLAIM_LINE_ gone;
  gone.kind = CLAIM_RUN;
  gone.pid = 999999;
  gone.start = gone.since = 12;
  char line[CLAIM_MAX + 1];
  Format_Claim(gone, line);
  for (int i = STARTED + 1; i < users; i += 2) {
    Sandbox::Write_File(App(sbx) + "/queue/claims/" + User(i), line);
  }
  T_WAITERS_ waiters;
  const long long t0 = Now_Ns();
  double next_round = 0;
  while ((Now_Ns() - t0) / 1e9 < WATCH) {
    if ((Now_Ns() - t0) / 1e9 >= next_round) {
      Start_Passes(sbx, 0, STARTED);
      next_round += ROUND;
    }
    waiters.Sample(sbx);
    usleep(100 * 1000);
  }
  double cpu = 0, minutes = 0;
  waiters.Totals(&cpu, &minutes);
  printf("waiting CPU, %d users (%d passes started a round, %d stale claims), N = 2, rounds of "
         "%.0f s, passes of 3 s: %.1f ms per waiting minute (%.1f waiting minutes, %zu waiting "
         "passes seen, %zu engines started)\n",
         users, STARTED, std::max(0, (users - STARTED) / 2), ROUND,
         minutes > 0 ? cpu * 1000 / minutes : 0.0, minutes, waiters.seen.size(),
         Events(sbx).size() / 2);
  Stop_All(sbx);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> counts;
  bool all = argc < 2 || strcmp(argv[1], "users") != 0;
  for (int i = all ? 1 : 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {200, 1000};
  if (all) {
    Hand_Over();
    const double SECONDS = 10;
    double quiet = Waiting_Cpu(false, SECONDS);
    double churned = Waiting_Cpu(true, SECONDS);
    printf("4 waiters' CPU over %.0f s: %.0f ms quiet, %.0f ms while one account empties its "
           "claim 100 times a second\n", SECONDS, quiet * 1000, churned * 1000);
  }
  for (int users : counts) Per_Minute(users);
  return 0;
}
