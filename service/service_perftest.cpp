// Figures for many users on one machine, printed, not judged: for 10, 100,
// 1000 and 3000 users (or the counts given as arguments), with the pass
// queue's bound (N = 2 x online processors) and without it (a limit no run
// reaches):
//
//   - the time of `vellora-service start` and, while the passes run, of
//     `vellora-service stop`;
//   - the peak number of engines running at once after the start;
//   - the time of one status request of a user while the passes run.
//
// Users have no system account (the stand-in su runs every pass as root),
// one small file each, and passes of VELLORA_GRIVE_DELAY seconds per file
// (PASS_SECONDS below). The stand-in engine's account query walks the
// user's cloud folder; the status request's figure is mostly the engine's
// and the process-table walk.
//
// Then, for the largest count, where a start's and a stop's time per user
// goes: the service's own work (a start over users who are all paused
// reaches neither the schedule nor a run; a stop of users with nothing
// running walks the process list once and changes the schedule once), one
// call of each schedule script in a schedule of that many entries, and one
// pass of the stand-in su.
//
// Usage: service_perftest [USERS...] [N|none]   (after ctest -R stage_install)
// N or none alone measures only with the bound or only without it.
//
//        service_perftest --costs [USERS...]
// prints instead, for 100, 1000 and 3000 users (or the counts given), what a
// start and a stop cost each user against the floor: one stand-in su
// running `true` for each user and one rewrite of a schedule of that many
// entries. Every user is started (no bound) and its pass ends at once (the
// wrapper is a script that exits), so that the start's work and the su of
// each user are all there is; the stop then finds nothing running. A start
// is timed twice: until the service returns, and until the last pass it
// detached has ended (the service does not wait for them, but on a machine
// of few processors they share the processors with it, and they are the
// work the floor stands for). System calls, execs and forks are counted
// with strace -f over the whole start (every process it starts, the
// detached passes too) and the whole stop; "CPU own" is the start's and what
// it waited for, "CPU all" adds the detached passes (this program is made
// their subreaper to collect them). Then the schedule writer's time
// per call, and that of an earlier build of it given as
// VELLORA_SCHEDULE_BEFORE (that alone: service_perftest --schedule).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <sstream>

#include "sandbox.h"
#include "clock.h"

namespace {

// Long enough that every pass a start begins still runs when the start ends.
constexpr int PASS_SECONDS = 120;
// How long the engines are watched after a start.
constexpr double WATCH_SECONDS = 8.0;


std::string User(int i) { return "pf" + std::to_string(i); }

// The stand-in engine is a script: its subshells carry its command line
// too, so engines are counted by the config folder on their command line
// (one user has one engine at most). A pass's account query (--status) is
// no engine.
int Engines(const Sandbox& sbx) {
  const std::string engine = sbx.Bin() + "grive ";
  const std::string dir = " --config-dir ";
  std::set<std::string> users;
  for (const T_PROCESS_& p : sbx.Processes()) {
    size_t at = p.args.find(engine);
    if (at == std::string::npos || p.args.find(" --status", at) != std::string::npos) continue;
    size_t conf = p.args.find(dir, at);
    if (conf == std::string::npos) continue;
    conf += dir.size();
    users.insert(p.args.substr(conf, p.args.find(' ', conf) - conf));
  }
  return (int)users.size();
}

struct T_ROW_ {
  double start = 0, stop = 0, status = 0;
  int peak = 0;
};

T_ROW_ Measure(int users, bool bounded) {
  Sandbox sbx;
  sbx.Set_Env("VELLORA_GRIVE_DELAY", std::to_string(PASS_SECONDS));
  if (!bounded) {
    Sandbox::Write_File(sbx.Root() + "/usr/local/Quessel/vellora/max_passes", "100000\n");
  }
  for (int i = 0; i < users; ++i) {
    const std::string u = User(i);
    Sandbox::Make_Dirs(sbx.Volume() + "/Public/" + u);
    Sandbox::Write_File(sbx.Volume() + "/Public/" + u + "/file.txt", "content\n");
    Sandbox::Make_Dirs(sbx.User_Dir(u));
    Sandbox::Write_File(sbx.User_Dir(u) + "/.config",
                        "[user]\npaused=\"No\"\nfolder=\"/Public/" + u + "\"\nsync=\"upload\"\n");
    Sandbox::Write_File(sbx.User_Dir(u) + "/.grive", "acct" + std::to_string(i) + "\n");
  }
  T_ROW_ row;
  // The engines are counted while the start goes on, and after it.
  double t = Monotonic_Seconds();
  std::atomic<bool> started(false);
  std::thread start([&] {
    sbx.Run({sbx.Bin() + "vellora-service", "start"});
    row.start = Monotonic_Seconds() - t;
    started = true;
  });
  while (!started) {
    row.peak = std::max(row.peak, Engines(sbx));
    usleep(200 * 1000);
  }
  start.join();
  // The engines at once, and one status request in the middle of it.
  double until = Monotonic_Seconds() + WATCH_SECONDS;
  bool asked = false;
  while (Monotonic_Seconds() < until) {
    row.peak = std::max(row.peak, Engines(sbx));
    if (!asked && Monotonic_Seconds() > until - WATCH_SECONDS / 2) {
      t = Monotonic_Seconds();
      sbx.Cgi("act=status", User(users - 1));
      row.status = Monotonic_Seconds() - t;
      asked = true;
    }
    usleep(100 * 1000);
  }
  t = Monotonic_Seconds();
  sbx.Run({sbx.Bin() + "vellora-service", "stop"});
  row.stop = Monotonic_Seconds() - t;
  return row;
}

// The mean time of calls of one command, in milliseconds.
template <typename F>
double Mean_Ms(int calls, F call) {
  double t = Monotonic_Seconds();
  for (int i = 0; i < calls; ++i) call(i);
  return (Monotonic_Seconds() - t) * 1000 / calls;
}

// Users that are all paused, every one scheduled: the schedule holds one
// entry for each, as after a start.
void Make_Paused_Users(Sandbox& sbx, int users) {
  std::string crontab;
  for (int i = 0; i < users; ++i) {
    const std::string u = User(i);
    Sandbox::Make_Dirs(sbx.Volume() + "/Public/" + u);
    Sandbox::Make_Dirs(sbx.User_Dir(u));
    Sandbox::Write_File(sbx.User_Dir(u) + "/.config",
                        "[user]\npaused=\"Yes\"\nfolder=\"/Public/" + u + "\"\nsync=\"upload\"\n");
    crontab += "*/5 * * * * " + u + " '" + sbx.Bin() + "grivewrap.sh' '" + u + "' '" +
               sbx.Volume() + "/Public/" + u + "' -U # app@vellora\n";
  }
  Sandbox::Write_File(sbx.Crontab(), crontab);
}

// The stand-in su by its path: the sandbox runs a program without looking
// it up on PATH, so a bare "su" would start nothing at all and time a
// failed exec.
std::string Stand_In_Su(const Sandbox& sbx) { return sbx.Root() + "/fakebin/su"; }

void Breakdown(int users) {
  constexpr int CALLS = 20;
  Sandbox sbx;
  Make_Paused_Users(sbx, users);
  const std::string bin = sbx.Bin();
  printf("\nWhere the time per user goes, %d users scheduled:\n\n", users);
  printf("| step | per call |\n|---|---|\n");
  double t = Monotonic_Seconds();
  sbx.Run({bin + "vellora-service", "start"});
  printf("| service start, its own work (every user paused) | %.2f ms a user |\n",
         (Monotonic_Seconds() - t) * 1000 / users);
  double add = Mean_Ms(CALLS, [&](int i) {
    sbx.Run({bin + "addcron.sh", "ex" + std::to_string(i),
             "*/5 * * * * '" + bin + "grivewrap.sh' 'x' '/volume1/x' -U", "app@vellora"});
  });
  printf("| addcron.sh | %.1f ms |\n", add);
  double del = Mean_Ms(CALLS, [&](int i) {
    sbx.Run({bin + "delcron.sh", "ex" + std::to_string(i), "app@vellora"});
  });
  printf("| delcron.sh | %.1f ms |\n", del);
  double su = Mean_Ms(CALLS, [&](int) { sbx.Run({Stand_In_Su(sbx), User(0), "-c", "true"}); });
  printf("| su running `true` (stand-in) | %.1f ms |\n", su);
  double sh = Mean_Ms(CALLS, [&](int) { sbx.Run({"/bin/sh", "-c", "true"}); });
  printf("| /bin/sh -c true, for scale | %.1f ms |\n", sh);
  t = Monotonic_Seconds();
  sbx.Run({bin + "vellora-service", "stop"});
  double stop = (Monotonic_Seconds() - t) * 1000 / users;
  printf("| service stop, nothing running (one walk, one schedule change) | %.2f ms a user |\n",
         stop);
}

// The calls column of strace -c's report: of the row named, or of the total.
long long Counted_Calls(const std::string& report, const std::string& row = "total") {
  std::istringstream in(report);
  long long calls = row == "total" ? -1 : 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 5 && w.back() == row) calls = atoll(w[3].c_str());
  }
  return calls;
}

// Users that a start starts, each with a pass that ends at once.
void Make_Quick_Users(Sandbox& sbx, int users) {
  Sandbox::Write_File(sbx.Root() + "/usr/local/Quessel/vellora/max_passes", "100000\n");
  Sandbox::Write_File(sbx.Bin() + "grivewrap.sh", "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < users; ++i) {
    const std::string u = User(i);
    Sandbox::Make_Dirs(sbx.Volume() + "/Public/" + u);
    Sandbox::Make_Dirs(sbx.User_Dir(u));
    Sandbox::Write_File(sbx.User_Dir(u) + "/.config",
                        "[user]\npaused=\"No\"\nfolder=\"/Public/" + u + "\"\nsync=\"upload\"\n");
  }
}

// Collects the detached passes that ended: this program is their subreaper
// (see Costs), so their CPU time is counted with its children's.
void Reap_Orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Waits until no process of the sandbox is left (the passes of a start),
// collecting them as they end.
void Settle(const Sandbox& sbx) {
  Sandbox::Wait_For([&] {
    Reap_Orphans();
    return sbx.Processes().empty();
  }, 120);
  Reap_Orphans();
}

// The CPU time of this program's collected children so far: the programs
// it ran and what they waited for, and (once collected) the detached
// passes.
double Children_Cpu_Ms() {
  rusage use;
  getrusage(RUSAGE_CHILDREN, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

struct T_COST_ {
  double start_ms = 0, whole_ms = 0, stop_ms = 0;
  double own_cpu_ms = 0, whole_cpu_ms = 0;
  double floor_ms = 0, floor_cpu_ms = 0;
  long long start_calls = 0, stop_calls = 0, execs = 0, forks = 0;
};

T_COST_ Measure_Cost(int users) {
  T_COST_ cost;
  {
    Sandbox sbx;
    Make_Quick_Users(sbx, users);
    const std::string bin = sbx.Bin();
    // The floor: su running true for each user, measured before and after
    // the start and the stop (the machine's load moves it), and one rewrite
    // of the whole schedule; its CPU the same way.
    double su_cpu = 0;
    auto su_true = [&] {
      double cpu = Children_Cpu_Ms();
      double ms = Mean_Ms(50, [&](int) { sbx.Run({Stand_In_Su(sbx), User(0), "-c", "true"}); });
      su_cpu += (Children_Cpu_Ms() - cpu) / 50;
      return ms;
    };
    double su = su_true();
    double t = Monotonic_Seconds();
    double cpu = Children_Cpu_Ms();
    sbx.Run({bin + "vellora-service", "start"});
    cost.start_ms = (Monotonic_Seconds() - t) * 1000 / users;
    cost.own_cpu_ms = (Children_Cpu_Ms() - cpu) / users;
    Settle(sbx);
    cost.whole_ms = (Monotonic_Seconds() - t) * 1000 / users;
    cost.whole_cpu_ms = (Children_Cpu_Ms() - cpu) / users;
    t = Monotonic_Seconds();
    sbx.Run({bin + "vellora-service", "stop"});
    cost.stop_ms = (Monotonic_Seconds() - t) * 1000 / users;
    su = (su + su_true()) / 2;
    su_cpu /= 2;
    std::string requests;
    for (int i = 0; i < users; ++i) {
      requests += "add */5 * * * * " + User(i) + " '" + bin + "grivewrap.sh' '" + User(i) +
                  "' '/volume1/Public/" + User(i) + "' -U # app@vellora\n";
    }
    t = Monotonic_Seconds();
    cpu = Children_Cpu_Ms();
    sbx.Run({bin + "vellora-schedule", "batch"}, {}, requests);
    double rewrite = (Monotonic_Seconds() - t) * 1000;
    cost.floor_ms = su + rewrite / users;
    cost.floor_cpu_ms = su_cpu + (Children_Cpu_Ms() - cpu) / users;
  }
  {
    Sandbox sbx;
    Make_Quick_Users(sbx, users);
    const std::string bin = sbx.Bin();
    const std::string report = sbx.Root() + "/strace.txt";
    sbx.Run({"/usr/bin/strace", "-f", "-c", "-o", report, bin + "vellora-service", "start"});
    const std::string counted = Sandbox::Read_File(report);
    cost.start_calls = Counted_Calls(counted);
    cost.execs = Counted_Calls(counted, "execve");
    cost.forks = Counted_Calls(counted, "clone") + Counted_Calls(counted, "clone3") +
                 Counted_Calls(counted, "fork") + Counted_Calls(counted, "vfork");
    Settle(sbx);
    sbx.Run({"/usr/bin/strace", "-f", "-c", "-o", report, bin + "vellora-service", "stop"});
    cost.stop_calls = Counted_Calls(Sandbox::Read_File(report));
  }
  return cost;
}

// The schedule writer's time per call: an add of an entry that is there and
// a remove of a user that has none, in a schedule of a hundred entries (a
// change adds the syncs of its copy and folder, the same for every build),
// against an earlier build where one is given.
void Schedule_Calls() {
  constexpr int CALLS = 100;
  Sandbox sbx;
  std::string crontab;
  for (int i = 0; i < 100; ++i) crontab += "*/5 * * * * " + User(i) + " /bin/true # app@vellora\n";
  Sandbox::Write_File(sbx.Crontab(), crontab);
  std::vector<std::string> programs = {sbx.Bin() + "vellora-schedule"};
  if (const char* before = getenv("VELLORA_SCHEDULE_BEFORE")) programs.push_back(before);
  // The builds take turns call by call, so that the machine's load falls
  // on both alike.
  std::vector<double> total(programs.size(), 0);
  for (int i = 0; i < CALLS; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      double t = Monotonic_Seconds();
      sbx.Run({programs[p], "add", "*/5 * * * * " + User(i % 100) + " /bin/true # app@vellora"});
      sbx.Run({programs[p], "remove", "sc" + std::to_string(i), "app@vellora"});
      total[p] += (Monotonic_Seconds() - t) * 1000;
    }
  }
  printf("\nThe schedule writer, per call (an add or a remove that changes nothing, 100 "
         "entries):\n\n");
  printf("| build | per call |\n|---|---|\n");
  for (size_t p = 0; p < programs.size(); ++p) {
    printf("| %s | %.2f ms |\n", p == 0 ? "this one" : programs[p].c_str(), total[p] / CALLS / 2);
  }
}

void Costs(std::vector<int> counts) {
  if (counts.empty()) counts = {100, 1000, 3000};
  // The detached passes come back to this program when their parents end,
  // so that their CPU time can be counted.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  printf("Cost per user of a start and a stop (every user started, passes that end at once),\n"
         "against the floor (the stand-in su running true once per user, one schedule rewrite).\n"
         "\"start\" ends when the service returns; the passes it detached go on beside it and\n"
         "after it, so \"with passes\" ends when the last of them has ended. CPU: the service and\n"
         "what it waited for (\"own\"), and that with the detached passes (\"all\").\n\n");
  printf("| users | start | with passes | stop | floor | start / floor | with passes / floor "
         "| stop / floor | CPU own | CPU all | floor CPU | CPU all / floor CPU "
         "| system calls a user: start | stop | execs a user | forks a user |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int users : counts) {
    T_COST_ c = Measure_Cost(users);
    printf("| %d | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f | %.2f | %.2f | %.2f ms | %.2f ms "
           "| %.2f ms | %.2f | %.0f | %.1f | %.2f | %.2f |\n",
           users, c.start_ms, c.whole_ms, c.stop_ms, c.floor_ms, c.start_ms / c.floor_ms,
           c.whole_ms / c.floor_ms, c.stop_ms / c.floor_ms, c.own_cpu_ms, c.whole_cpu_ms,
           c.floor_cpu_ms, c.whole_cpu_ms / c.floor_cpu_ms, (double)c.start_calls / users,
           (double)c.stop_calls / users, (double)c.execs / users, (double)c.forks / users);
    fflush(stdout);
  }
  Schedule_Calls();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--schedule") == 0) {
    Schedule_Calls();
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--costs") == 0) {
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
    Costs(counts);
    return 0;
  }
  std::vector<int> counts;
  std::vector<bool> bounds = {true, false};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "N") == 0 || strcmp(argv[i], "none") == 0) {
      bounds = {strcmp(argv[i], "N") == 0};
    } else {
      counts.push_back(atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {10, 100, 1000, 3000};
  printf("%ld online processors, passes of %d s; bound N = %ld\n", sysconf(_SC_NPROCESSORS_ONLN),
         PASS_SECONDS, std::max(2L, 2 * sysconf(_SC_NPROCESSORS_ONLN)));
  printf("| users | bound | start | stop | peak engines | status request |\n");
  printf("|---|---|---|---|---|---|\n");
  for (int users : counts) {
    for (bool bounded : bounds) {
      T_ROW_ r = Measure(users, bounded);
      printf("| %d | %s | %.2f s | %.2f s | %d | %.0f ms |\n", users, bounded ? "N" : "none",
             r.start, r.stop, r.peak, r.status * 1000);
      fflush(stdout);
    }
  }
  Breakdown(*std::max_element(counts.begin(), counts.end()));
  return 0;
}
