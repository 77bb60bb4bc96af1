// Figures for the status request and its run-log reading, printed, not
// judged. Medians of 7 rounds; in each round the measurements follow one
// another, so a machine that is busy for a while weighs on all of them alike.
//
// 1. The progress reader alone on a run log of one million file lines
//    (63 MB, in the page cache), beside `wc -l` on the same file.
// 2. Whole status requests of the staged vellora-cgi for a linked, idle,
//    unpaused user: with an empty run log and with the 63 MB one, beside
//    `wc -l`; what the log adds to a request, as a multiple of `wc -l`.
// 3. The programs that one such request starts (strace -f, execve), the
//    engine's account query included.
// 4. Peak memory (ru_maxrss) of status requests whose newest run log is one
//    line of 100 MB, beside a small log, with and without a run under way.
//
// Usage: status_perftest   (after the staged install: ctest -R stage_install)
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

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "progress.h"
#include "sandbox.h"

namespace {

const char PREFIX[] = "[2024-05-01 10:00:00]";  // 21 characters
constexpr int FILE_LINES = 1000000;
constexpr int ROUNDS = 7;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

// Runs argv with the given environment (empty: this one's), output to
// out_path. Returns the child's peak resident size in KiB, or -1.
int64_t Run_Measured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out_path, double* seconds) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) args.push_back(&s[0]);
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  double start = Monotonic_Seconds();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(null, 2);
    execve(args[0], args.data(), env.empty() ? environ : envp.data());
    _exit(127);
  }
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return -1;
  if (seconds != nullptr) *seconds = Monotonic_Seconds() - start;
  return ru.ru_maxrss;
}

// A copy of the log in a user's folder: a second name of the same file is
// no log a status request reads.
bool Place_Log(const std::string& log, const std::string& to) {
  double took = 0;
  Run_Measured({"/bin/cp", log, to}, {}, "/dev/null", &took);
  if (Size_Of(to) == Size_Of(log)) return true;
  fprintf(stderr, "cannot copy the log to %s\n", to.c_str());
  return false;
}

double Wc_Seconds(const std::string& log) {
  double took = 0;
  Run_Measured({"/usr/bin/wc", "-l", log}, {}, "/dev/null", &took);
  return took;
}

void Reader_Alone(const Sandbox& box, const std::string& log) {
  const std::string user = "perfread";
  Sandbox::Make_Dirs(box.User_Dir(user));
  if (!Place_Log(log, box.User_Dir(user) + "/grivelog")) return;
  std::vector<double> reader, wc;
  int remaining = -1, total = -1;
  bool not_finished = true;
  for (int round = 0; round < ROUNDS; ++round) {
    remaining = total = -1;
    double start = Monotonic_Seconds();
    Check_File_Number(user.c_str(), remaining, total, not_finished);
    reader.push_back(Monotonic_Seconds() - start);
    wc.push_back(Wc_Seconds(log));
  }
  const double mb = Size_Of(log) / 1e6;
  const double r = Median(reader), w = Median(wc);
  printf("run log: %d file lines, %.1f MB (medians of %d)\n", FILE_LINES, mb, ROUNDS);
  printf("  Check_File_Number  %7.1f ms  %7.1f MB/s  (total %d, done %d, %s)\n", r * 1e3, mb / r,
         total, total - remaining, not_finished ? "not finished" : "finished");
  printf("  wc -l              %7.1f ms  %7.1f MB/s\n", w * 1e3, mb / w);
  printf("  reader / wc -l     %7.2f x\n", r / w);
}

// A linked, unpaused user with a usable folder: the status request runs the
// account query, the running test and reads the newest log whole.
std::vector<std::string> Linked_User(const Sandbox& box, const std::string& user) {
  const std::string dir = box.User_Dir(user);
  Sandbox::Make_Dirs(dir);
  Sandbox::Write_File(dir + "/.config",
                      "[user]\npaused=\"No\"\nfolder=\"/Public\"\nsync=\"upload\"\n");
  Sandbox::Write_File(dir + "/.grive", "perf\n");
  return {"VELLORA_ROOT=" + box.Root(),  "PATH=/usr/local/bin:/usr/bin:/bin",
          "LANG=C",                      "REMOTE_USER=" + user,
          "QUERY_STRING=act=status",     "REQUEST_METHOD=GET",
          "GATEWAY_INTERFACE=CGI/1.1"};
}

std::string Status_Word(const std::string& reply) {
  size_t at = reply.find("\"status\": \"");
  if (at == std::string::npos) return "(none)";
  at += 11;
  return reply.substr(at, reply.find('"', at) - at);
}

void Status_Time(const Sandbox& box, const std::string& log) {
  const std::string cgi = box.Bin() + "vellora-cgi";
  const std::string empty_user = "perfempty", full_user = "perffull";
  const std::vector<std::string> empty_env = Linked_User(box, empty_user);
  const std::vector<std::string> full_env = Linked_User(box, full_user);
  Sandbox::Write_File(box.User_Dir(empty_user) + "/grivelog", "");
  if (!Place_Log(log, box.User_Dir(full_user) + "/grivelog")) return;
  const std::string reply = box.Path("reply");
  std::vector<double> empty, full, wc;
  std::string word;
  for (int round = 0; round < ROUNDS; ++round) {
    double took = 0;
    Run_Measured({cgi}, empty_env, reply, &took);
    empty.push_back(took);
    Run_Measured({cgi}, full_env, reply, &took);
    full.push_back(took);
    word = Status_Word(Sandbox::Read_File(reply));
    wc.push_back(Wc_Seconds(log));
  }
  const double e = Median(empty), f = Median(full), w = Median(wc);
  printf("status request, linked idle user (medians of %d):\n", ROUNDS);
  printf("  empty run log      %7.1f ms\n", e * 1e3);
  printf("  63 MB run log      %7.1f ms  status \"%s\"\n", f * 1e3, word.c_str());
  printf("  wc -l on the log   %7.1f ms\n", w * 1e3);
  printf("  what the log adds  %7.2f x wc -l\n", (f - e) / w);
}

// The bytes one idle status request reads (rchar, the request alone),
// beside a log of three lines and beside the log of a million files: the
// end of a log tells whether its pass finished.
void Idle_Bytes_Read(const Sandbox& box, const std::string& log) {
  const std::string small_user = "perfsmall", big_user = "perfbig";
  std::map<std::string, std::vector<std::string>> envs;
  envs[small_user] = Linked_User(box, small_user);
  envs[big_user] = Linked_User(box, big_user);
  Sandbox::Write_File(box.User_Dir(small_user) + "/grivelog",
                      std::string(PREFIX) + "Synchronizing files\n0 files to synchronize\n" +
                          PREFIX + "Finished!\n");
  if (!Place_Log(log, box.User_Dir(big_user) + "/grivelog")) return;
  printf("status request, linked idle user, bytes read (rchar):\n");
  long long read[2] = {0, 0};
  int at = 0;
  for (const std::string& user : {small_user, big_user}) {
    std::map<std::string, std::string> env;
    for (const std::string& kv : envs[user]) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    T_RUN_RESULT_ r = box.Run({box.Bin() + "vellora-cgi"}, env);
    printf("  %-9s %9.1f MB log  %10lld bytes  status \"%s\"\n",
           user == small_user ? "3 lines" : "1M lines",
           Size_Of(box.User_Dir(user) + "/grivelog") / 1e6, r.rchar, Status_Word(r.out).c_str());
    read[at++] = r.rchar;
  }
  // The rest is the program's libraries and /proc, the same for both.
  printf("  the 1M-line log adds %lld bytes (goal: at most 1 MiB)\n", read[1] - read[0]);
}

// execve calls that succeeded, the request's own excepted.
void Programs_Started(const Sandbox& box) {
  const char* strace = access("/usr/bin/strace", X_OK) == 0 ? "/usr/bin/strace" : nullptr;
  if (strace == nullptr) {
    printf("programs started: no /usr/bin/strace (apt-get install strace)\n");
    return;
  }
  const std::string user = "perfexec";
  const std::vector<std::string> env = Linked_User(box, user);
  Sandbox::Write_File(box.User_Dir(user) + "/grivelog",
                      std::string(PREFIX) + "Finished!\nFinished!\n");
  // One trace file per process (-ff): lines of processes that run at the
  // same time do not break into one another.
  const std::string trace = box.Path("trace");
  std::vector<std::string> argv = {strace, "-ff", "-qq", "-e", "trace=execve", "-o", trace,
                                   box.Bin() + "vellora-cgi"};
  Run_Measured(argv, env, box.Path("reply"), nullptr);
  std::map<std::string, int> programs;
  int count = 0;
  for (const std::string& file : Sandbox::List_Tree(box.Root())) {
    if (file.compare(0, 6, "trace.") != 0) continue;
    std::ifstream in(box.Path(file));
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("execve(\"");
      if (at == std::string::npos || line.find(") = 0") == std::string::npos) continue;
      at += 8;
      std::string path = line.substr(at, line.find('"', at) - at);
      std::string name = path.substr(path.rfind('/') + 1);
      if (name == "vellora-cgi") continue;
      ++count;
      ++programs[name];
    }
  }
  printf("programs started by one status request of a linked idle user: %d (", count);
  const char* sep = "";
  for (const auto& p : programs) {
    printf("%s%s%s", sep, p.first.c_str(),
           p.second > 1 ? (" x" + std::to_string(p.second)).c_str() : "");
    sep = ", ";
  }
  printf(")\n");
}

// A shell whose arguments hold the app's wrapper path and the user name, as
// a real run's do: the user's run is active while it lives.
pid_t Start_Fake_Run(const Sandbox& box, const std::string& user) {
  const std::string wrapper = box.Bin() + "grivewrap.sh";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", "sleep 600; :", wrapper.c_str(), user.c_str(), (char*)nullptr);
    _exit(127);
  }
  usleep(200000);
  return pid;
}

void Status_Memory(const Sandbox& box) {
  const std::string cgi = box.Bin() + "vellora-cgi";
  const std::string user = "perfmem";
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
    // Written back before the request, which is to be measured alone.
    int fd = open((dir + "/grivelog").c_str(), O_RDONLY);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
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
  const std::string log = box.Path("big.log");
  Write_Run_Log(log);
  Reader_Alone(box, log);
  if (!Sandbox::Exists(box.Bin() + "vellora-cgi")) {
    printf("status request: no staged vellora-cgi (run `ctest -R stage_install` first)\n");
    return 0;
  }
  Status_Time(box, log);
  Idle_Bytes_Read(box, log);
  Programs_Started(box);
  Status_Memory(box);
  return 0;
}
