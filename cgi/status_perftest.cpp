// Figures for the progress reader, printed, not judged:
//
// 1. Throughput on a run log of one million file lines, beside `wc -l` on the
//    same file in the same run (best of several passes, file in the cache).
// 2. Peak memory (ru_maxrss of the child) of whole status requests of the
//    staged vellora-cgi when the newest run log is one line of 100 MB, beside
//    the same request on a small log. While a run is active the 100 MB log is
//    read by the progress reader alone; when idle, the "last_exec" search
//    reads it too, in children whose peak is part of the request's.
//
// Usage: progress_perftest   (after the staged install: ctest -R stage_install)
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "progress.h"
#include "sandbox.h"

namespace {

const char PREFIX[] = "[2024-05-01 10:00:00]";  // 21 characters
constexpr int FILE_LINES = 1000000;
constexpr int PASSES = 5;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

off_t Size_Of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void Write_Run_Log(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  fprintf(f, "%sReading local directories\n%sSynchronizing files\n", PREFIX, PREFIX);
  fprintf(f, "%d files to synchronize\n%sCountEnd\n", FILE_LINES, PREFIX);
  for (int i = 0; i < FILE_LINES; ++i) {
    fprintf(f, "%ssync \"Photos/2023/IMG_%07d.jpg\" upload\n", PREFIX, i);
  }
  fprintf(f, "%sFinished!\n", PREFIX);
  fclose(f);
}

// Runs argv with the given environment; output to out_path. Returns the
// child's peak resident size in KiB, or -1.
int64_t Run_Measured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, double* seconds) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(&s[0]);
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    execve(args[0], args.data(), env.empty() ? environ : envp.data());
    _exit(127);
  }
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return -1;
  if (seconds != nullptr) *seconds = Now() - start;
  return ru.ru_maxrss;
}

void Throughput(const Sandbox& box) {
  const std::string user = "perf" + std::to_string(getpid());
  Sandbox::Make_Dirs(box.User_Dir(user));
  const std::string log = box.User_Dir(user) + "/grivelog";
  Write_Run_Log(log);
  const double mb = Size_Of(log) / 1e6;

  double best_reader = 1e9, best_wc = 1e9;
  int remaining = -1, total = -1;
  bool not_finished = false;
  for (int pass = 0; pass < PASSES; ++pass) {
    remaining = total = -1;
    double start = Now();
    Check_File_Number(user.c_str(), remaining, total, not_finished);
    double took = Now() - start;
    if (took < best_reader) best_reader = took;

    double wc_took = 0;
    Run_Measured({"/usr/bin/wc", "-l", log}, {}, "/dev/null", &wc_took);
    if (wc_took < best_wc) best_wc = wc_took;
  }
  printf("run log: %d file lines, %.1f MB\n", FILE_LINES, mb);
  printf("  Check_File_Number  %8.1f ms  %8.1f MB/s  %6.1f M lines/s  (total %d, done %d, %s)\n",
         best_reader * 1e3, mb / best_reader, (FILE_LINES + 5) / best_reader / 1e6, total,
         total - remaining, not_finished ? "not finished" : "finished");
  printf("  wc -l              %8.1f ms  %8.1f MB/s  %6.1f M lines/s\n", best_wc * 1e3,
         mb / best_wc, (FILE_LINES + 5) / best_wc / 1e6);
}

// A process whose process-list line reads "grivewrap.sh <user>": the user's
// run is active while it lives.
pid_t Start_Fake_Run(const Sandbox& box, const std::string& user) {
  const std::string script = box.Path("grivewrap.sh");
  Sandbox::Write_File(script, "#!/bin/sh\nsleep 600\n");
  chmod(script.c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", script.c_str(), user.c_str(), (char*)nullptr);
    _exit(127);
  }
  usleep(200000);
  return pid;
}

std::string Status_Word(const std::string& reply) {
  size_t at = reply.find("\"status\": \"");
  if (at == std::string::npos) return "(none)";
  at += 11;
  return reply.substr(at, reply.find('"', at) - at);
}

void Status_Memory(const Sandbox& box) {
  const std::string cgi = box.Bin() + "vellora-cgi";
  if (!Sandbox::Exists(cgi)) {
    printf("status request: no staged vellora-cgi (run `ctest -R stage_install` first)\n");
    return;
  }
  const std::string user = "perfmem" + std::to_string(getpid());
  const std::string dir = box.User_Dir(user);
  Sandbox::Make_Dirs(dir);
  Sandbox::Write_File(dir + "/.config", "[user]\npaused=\"No\"\nfolder=\"/Public\"\n");
  const std::vector<std::string> env = {
      "VELLORA_ROOT=" + box.Root(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C",
      "REMOTE_USER=" + user,        "QUERY_STRING=act=status", "REQUEST_METHOD=GET"};
  const std::string reply = box.Path("reply");

  struct T_CASE_ {
    const char* what;
    bool huge;
    bool active;
  };
  const T_CASE_ cases[] = {{"small log, run active", false, true},
                           {"100 MB line, run active", true, true},
                           {"small log, idle", false, false},
                           {"100 MB line, idle", true, false}};
  printf("status request, peak resident size of the request (ru_maxrss):\n");
  for (const T_CASE_& c : cases) {
    {
      std::ofstream log(dir + "/grivelog", std::ios::binary | std::ios::trunc);
      log << PREFIX << "Synchronizing files\n3\n" << PREFIX << "CountEnd\n" << PREFIX;
      if (c.huge) log << std::string(100u << 20, 'x');
      log << "\n" << PREFIX << "Finished!\n";
    }
    pid_t run = c.active ? Start_Fake_Run(box, user) : 0;
    double took = 0;
    int64_t kib = Run_Measured({cgi}, env, reply, &took);
    if (run > 0) {
      kill(-run, SIGTERM);
      waitpid(run, nullptr, 0);
    }
    printf("  %-26s %8lld KiB  %7.1f ms  status \"%s\"\n", c.what, (long long)kib, took * 1e3,
           Status_Word(Sandbox::Read_File(reply)).c_str());
  }
}

}  // namespace

int main() {
  Sandbox box;
  // The reader runs in this process: its paths lie in the sandbox too.
  setenv("VELLORA_ROOT", box.Root().c_str(), 1);
  Throughput(box);
  Status_Memory(box);
  return 0;
}
