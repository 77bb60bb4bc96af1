/*
 * Builds a throwaway copy of the installed app under a fresh temporary root and runs programs in
 * it, so that whole-program tests can inspect what they print, write and leave running. The
 * constructor lays out the root and presets the environment in m_env; Run merges that with the
 * caller's extras, forks, and collects output, status and bytes read, and the two CGI calls only
 * prepare variables for it. Background processes are recognised through /proc by the root they
 * carry. The destructor uses that search to kill them before it deletes the tree.
 */
#include "sandbox.h"

#include <ctype.h>
#include <limits.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

const char APP_SUBDIR[] = "/usr/local/Quessel/vellora";

// The message is built from errno, so the failing call must be the last one to have set it.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

void Copy_File(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  Check(in.good(), "open " + from);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  struct stat st;
  Check(stat(from.c_str(), &st) == 0, "stat " + from);
  // A stream creates files without execute permission, so the programs could not be started
  // without this. The mask drops the file type bits and keeps the set-id and sticky ones.
  chmod(to.c_str(), st.st_mode & 07777);
}

void Remove_Tree(const std::string& path) {
  struct stat st;
  // lstat keeps a link from being followed: the app's lib entry points at the shared staged
  // libraries, and only the link may go.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken the permissions off a folder; without them its entries could be
    // neither listed nor removed.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        Remove_Tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Reads to the end of the stream instead of asking for the size, which /proc reports as 0. A file
// that cannot be opened gives an empty string, the same as an empty file.
std::string Read_Proc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/vellora-sbx-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  m_root = tmpl;
  chmod(m_root.c_str(), 0755);
  std::string app = m_root + APP_SUBDIR;
  Make_Dirs(app + "/bin");
  Make_Dirs(app + "/etc");
  Make_Dirs(Volume() + "/Public");
  Make_Dirs(m_root + "/var/run/quessel/sessions");
  Make_Dirs(m_root + "/etc");
  Make_Dirs(m_root + "/fakebin");
  // Has to follow Make_Dirs, which sets 0755 on the folders it creates.
  chmod((app + "/etc").c_str(), 0777);

  // Programs are copied so a test may replace one; libraries are shared.
  std::string staged = VELLORA_STAGED_APP;
  if (DIR* d = opendir((staged + "/bin").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      Copy_File(staged + "/bin/" + e->d_name, app + "/bin/" + e->d_name);
    }
    closedir(d);
  }
  Check(symlink((staged + "/lib").c_str(), (app + "/lib").c_str()) == 0, "symlink lib");

  // Stand-ins for tools that cannot act here come first on PATH.
  std::string fixtures = std::string(VELLORA_SOURCE_DIR) + "/tests/fixtures/fakebin";
  if (DIR* d = opendir(fixtures.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      Copy_File(fixtures + "/" + e->d_name, m_root + "/fakebin/" + e->d_name);
    }
    closedir(d);
  }

  m_env["VELLORA_ROOT"] = m_root;
  m_env["PATH"] = m_root + "/fakebin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  m_env["LANG"] = "C";
  m_env["HOME"] = m_root;
}

Sandbox::~Sandbox() {
  // Processes go first: one still running could write new files into the tree while it is being
  // removed.
  Kill_Leftovers();
  Remove_Tree(m_root);
}

std::string Sandbox::Bin() const { return m_root + APP_SUBDIR + "/bin/"; }
std::string Sandbox::Etc() const { return m_root + APP_SUBDIR + "/etc/"; }

// Background runs detach from the test; they are found by the root they
// carry in their environment or on their command line.
bool Sandbox::Carries_Root(pid_t pid, std::string* args) const {
  const std::string mark = "VELLORA_ROOT=" + m_root;
  std::string base = "/proc/" + std::to_string(pid);
  std::string env = Read_Proc(base + "/environ");
  std::string cmd = Read_Proc(base + "/cmdline");
  bool ours = false;
  // Entries in environ are separated by NUL, so the mark counts only when a NUL or the end of the
  // data follows it. A value of m_root + "/sub" has a slash there and is passed over, and the
  // search goes on behind it.
  for (size_t at = env.find(mark); at != std::string::npos; at = env.find(mark, at + 1)) {
    size_t end = at + mark.size();
    if (end == env.size() || env[end] == '\0') ours = true;
  }
  // Finds a process that was given another environment but names a path in the sandbox. The slash
  // keeps a longer name that merely starts like this root from matching.
  if (cmd.find(m_root + "/") != std::string::npos) ours = true;
  if (args != nullptr) *args = cmd;
  return ours;
}

bool Sandbox::Signal_If(pid_t pid, int sig, const std::function<bool()>& still_ours) {
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    // Without pidfds (a kernel before 5.3) only the check right before
    // kill is left.
    return errno == ENOSYS && still_ours() && kill(pid, sig) == 0;
  }
  // The order matters: the descriptor is open before the check, so a check that holds speaks of
  // the pinned process. If that one ends in between, the send fails instead of reaching a new
  // owner of the pid.
  bool sent = still_ours() && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  close(fd);
  return sent;
}

std::vector<T_PROCESS_> Sandbox::Processes() const {
  std::vector<T_PROCESS_> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    // atoi turns names such as "self" into 0, so this drops them along with init. The test process
    // itself must never land in a list that Kill_Leftovers acts on.
    if (pid <= 1 || pid == getpid()) continue;
    std::string cmd;
    if (!Carries_Root(pid, &cmd)) continue;
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    // A program of the other word size may run under an emulator that
    // binfmt_misc puts first on its command line: the line is the program's.
    size_t first_end = cmd.find('\0');
    std::string first = cmd.substr(0, first_end);
    // For a name without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is
    // compared. "/usr/bin/qemu-arm", "/x/grive", "-U" ends up as "/x/grive -U".
    if (first_end != std::string::npos &&
        first.compare(first.rfind('/') + 1, 5, "qemu-") == 0) {
      cmd.erase(0, first_end + 1);
    }
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    found.push_back({pid, cmd});
  }
  closedir(d);
  return found;
}

// Repeats the search because a process may fork between being listed and being killed. It stops
// once nothing is found, and after three rounds at the latest.
void Sandbox::Kill_Leftovers() const {
  for (int round = 0; round < 3; ++round) {
    std::vector<T_PROCESS_> left = Processes();
    if (left.empty()) return;
    for (const T_PROCESS_& p : left) {
      Signal_If(p.pid, SIGKILL, [&] { return Carries_Root(p.pid, nullptr); });
    }
    Sleep_Ms(50);
  }
}

// The first element of argv must be a path, since execve does not search PATH. A name in extra
// overrides the same name in m_env.
T_RUN_RESULT_ Sandbox::Run(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extra,
                           const std::string& input) const {
  std::map<std::string, std::string> env = m_env;
  for (const auto& kv : extra) env[kv.first] = kv.second;
  std::vector<std::string> env_strings;
  for (const auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
  // These pointers lead into env_strings and argv_copy, so each vector must be complete before its
  // addresses are taken: growing it would move the strings. All of it is ready before the fork, as
  // a test may call Run from a second thread and the child should not allocate then.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(&s[0]);
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // dup2 clears close-on-exec on its copies, so the program keeps just 0, 1 and 2. If it inherited
  // the write end of its own input, it would never see that input end.
  Check(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 &&
            pipe2(err_pipe, O_CLOEXEC) == 0,
        "pipe");
  pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(m_root.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up the child's ends, or its reads would never report end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed the input and drain both outputs together, so no pipe fills up.
  T_RUN_RESULT_ r;
  size_t fed = 0;
  // A program may exit without reading its input; the write then fails with EPIPE instead of
  // killing the test. The setting holds for the whole process and outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  int open_outputs = 2;
  // Ends when both outputs reach end of file, not when the program exits: a background process
  // that keeps one of them open holds Run here.
  while (open_outputs > 0 || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A hangup sets revents too, and the read that follows returns 0 and closes that output.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_pipe[1]) {
        ssize_t w = write(in_pipe[1], input.data() + fed, input.size() - fed);
        if (w > 0) fed += (size_t)w;
        if (w < 0 || fed == input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, (size_t)got);
      } else {
        close(fds[i].fd);
        (is_out ? out_pipe[0] : err_pipe[0]) = -1;
        open_outputs--;
      }
    }
  }
  // The program's own bytes read, taken while it is a zombie: its
  // accounting goes with the reaping.
  siginfo_t ended;
  // WNOWAIT leaves the zombie in place, so its /proc entry can still be read before waitpid below
  // reaps it.
  while (waitid(P_PID, pid, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::string io = Read_File("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar: ");
  // 7 is the length of "rchar: ", so "rchar: 4096" gives 4096. If the file could not be read, the
  // field stays -1.
  if (at != std::string::npos) r.rchar = strtoll(io.c_str() + at + 7, nullptr, 10);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by SIGKILL (9) yields 137, which cannot be told from an exit with 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Forks without exec, so op works on a copy of the test's memory: only its int comes back, and
// changes to captured variables are lost. Of m_env just PATH is passed on; other names given to
// Set_Env must come in extra.
int Sandbox::Call_In_Child(const std::function<int()>& op,
                           const std::map<std::string, std::string>& extra) const {
  int fds[2];
  if (pipe(fds) != 0) return INT_MIN;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("VELLORA_ROOT", m_root.c_str(), 1);
    setenv("PATH", m_env.at("PATH").c_str(), 1);
    for (const auto& kv : extra) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    int result = op();
    ssize_t ignored = write(fds[1], &result, sizeof result);
    (void)ignored;
    // _exit runs no exit handlers and flushes no stdio buffers copied from the parent, which would
    // otherwise print their text twice.
    _exit(0);
  }
  // With this end closed, a child that dies before writing makes the read return 0 instead of
  // blocking.
  close(fds[1]);
  int result = INT_MIN;
  if (pid < 0 || read(fds[0], &result, sizeof result) != (ssize_t)sizeof result) result = INT_MIN;
  close(fds[0]);
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

// The first "act" decides, compared without decoding. In "user=a&act=run" the first parameter ends
// at 6, the next starts at 7 and its value "run" gives POST. Matching only at a parameter's start
// keeps "fact=run" from counting.
std::string Page_Method(const std::string& query) {
  static const char* const CHANGING[] = {"token", "folder", "paused", "unlink", "run"};
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, 4, "act=") == 0) {
      const std::string act = query.substr(at + 4, end - at - 4);
      for (const char* changing : CHANGING) {
        if (act == changing) return "POST";
      }
      return "GET";
    }
    at = end + 1;
  }
  return "GET";
}

std::map<std::string, std::string> Request_Env(const std::string& query,
                                               const std::string& method) {
  std::map<std::string, std::string> env = {
      {"QUERY_STRING", query}, {"REQUEST_METHOD", method}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
  if (method == "POST") {
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = "0";
  }
  return env;
}

T_RUN_RESULT_ Sandbox::Cgi(const std::string& query, const std::string& user) const {
  std::map<std::string, std::string> env = Request_Env(query, Page_Method(query));
  if (!user.empty()) env["REMOTE_USER"] = user;
  return Run({Bin() + "vellora-cgi"}, env);
}

T_RUN_RESULT_ Sandbox::Cgi_Post(const std::string& query, const std::string& body,
                                const std::string& user) const {
  std::map<std::string, std::string> env = {
      {"QUERY_STRING", query},
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", std::to_string(body.size())},
      {"GATEWAY_INTERFACE", "CGI/1.1"}};
  if (!user.empty()) env["REMOTE_USER"] = user;
  return Run({Bin() + "vellora-cgi"}, env, body);
}

// Truncates in place, so an existing file keeps its owner and mode.
void Sandbox::Write_File(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Check(out.good(), "write " + path);
  out << content;
}

std::string Sandbox::Read_File(const std::string& path) { return Read_Proc(path); }

bool Sandbox::Exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b" once no further slash is found.
// Folders already there keep their mode.
void Sandbox::Make_Dirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    std::string part = path.substr(0, at);
    // 0755 whatever the mask: tests that run programs as other users need
    // to pass through every folder of the root.
    if (mkdir(part.c_str(), 0755) == 0) {
      chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      Check(false, "mkdir " + part);
    }
  }
}

// Walks with a list of folders still to visit instead of recursion. Links are listed but not
// entered, and a folder that cannot be opened adds only its own name. Sorting makes two results
// comparable, as readdir promises no order.
std::vector<std::string> Sandbox::List_Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    DIR* d = opendir((dir + "/" + rel).c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
      out.push_back(child);
      struct stat st;
      if (lstat((dir + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        todo.push_back(child);
      }
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Sandbox::Sleep_Ms(int ms) {
  // Split because the nanoseconds must stay below one second: 1500 becomes 1 s and 500000000 ns.
  timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string Url_Encode(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken unsigned because isalnum and the shift below need values from 0 to 255. A
  // slash, 0x2F, becomes "%2F", and a multibyte character is encoded byte by byte.
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
