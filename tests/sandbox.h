// A sandbox root for whole-program tests: the staged install beneath a fresh
// temporary root, so that every fixed path of the system lies inside it.
//
//   <root>/usr/local/Quessel/vellora/bin   copy of the staged programs
//   <root>/usr/local/Quessel/vellora/lib   link to the staged libraries
//   <root>/usr/local/Quessel/vellora/etc   empty
//   <root>/volume1/Public                  an empty share
//   <root>/var/run/quessel/sessions        empty
//   <root>/etc                             for the stand-in crontab
//   <root>/fakebin                         stand-ins put first on PATH (su)
//
// The root is removed when the sandbox goes, after every process that still
// runs with it in its environment has been ended.
#ifndef VELLORA_TESTS_SANDBOX_H
#define VELLORA_TESTS_SANDBOX_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct T_RUN_RESULT_ {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output, whole
  std::string err;      // standard error, whole
  long long rchar = -1; // bytes the program itself read (/proc/<pid>/io)
};

struct T_PROCESS_ {
  pid_t pid = 0;
  std::string args;     // the command line, its arguments joined by blanks
                        // (without an emulator that runs the program)
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return m_root; }
  std::string Bin() const;       // ".../bin/" with trailing "/"
  std::string Etc() const;       // ".../etc/" with trailing "/"
  std::string User_Dir(const std::string& user) const { return Etc() + user; }
  std::string Volume() const { return m_root + "/volume1"; }
  std::string Crontab() const { return m_root + "/etc/crontab"; }
  // Root-relative path to absolute path ("volume1/Public" -> "<root>/volume1/Public").
  std::string Path(const std::string& rel) const { return m_root + "/" + rel; }

  // Environment for every program run; VELLORA_ROOT and PATH are preset.
  void Set_Env(const std::string& name, const std::string& value) { m_env[name] = value; }
  void Unset_Env(const std::string& name) { m_env.erase(name); }

  // Runs a program with the sandbox environment plus extra, feeding input.
  T_RUN_RESULT_ Run(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& extra = {},
                    const std::string& input = "") const;
  // Runs vellora-cgi for a request as the app page sends it, as the given
  // REMOTE_USER ("" leaves REMOTE_USER unset): GET for an action that only
  // reads, POST (the parameters left in the query string, the body empty)
  // for one that changes anything. See Page_Method.
  T_RUN_RESULT_ Cgi(const std::string& query, const std::string& user) const;
  // Runs vellora-cgi for a url-encoded POST.
  T_RUN_RESULT_ Cgi_Post(const std::string& query, const std::string& body,
                         const std::string& user) const;

  // Files.
  static void Write_File(const std::string& path, const std::string& content);
  static std::string Read_File(const std::string& path);
  static bool Exists(const std::string& path);
  static void Make_Dirs(const std::string& path);
  // Every path beneath dir, relative to it, sorted (for "nothing else changed").
  static std::vector<std::string> List_Tree(const std::string& dir);

  // Runs op in a child process with the sandbox's VELLORA_ROOT and PATH, and
  // extra, set over the test's own environment; what op returned, INT_MIN
  // when the child did not say. For library calls: the library settles its
  // root on its first call, so each call needs a process of its own.
  int Call_In_Child(const std::function<int()>& op,
                    const std::map<std::string, std::string>& extra = {}) const;

  // Every process that carries this root in its environment or on its
  // command line: what the test started and whatever that left running.
  std::vector<T_PROCESS_> Processes() const;

  // Sends sig to pid if still_ours() holds once the process is pinned (by a
  // pidfd): a pid that ended and was taken by another program's process in
  // between is never signalled. Tests share the machine and pids wrap
  // around quickly, so a pid found earlier, or one already waited for, may
  // name a stranger by now. True when the signal was sent.
  static bool Signal_If(pid_t pid, int sig, const std::function<bool()>& still_ours);

  // Polls until pred holds or seconds pass; returns the last value of pred.
  template <class F>
  static bool Wait_For(F pred, double seconds = 10.0);

 private:
  static void Sleep_Ms(int ms);
  void Kill_Leftovers() const;
  // Whether the process carries this root; its command line in args.
  bool Carries_Root(pid_t pid, std::string* args) const;
  std::string m_root;
  std::map<std::string, std::string> m_env;
};

template <class F>
bool Sandbox::Wait_For(F pred, double seconds) {
  for (int waited = 0; waited < seconds * 1000; waited += 20) {
    if (pred()) return true;
    Sleep_Ms(20);
  }
  return pred();
}

// URL-encodes a value for a query string.
std::string Url_Encode(const std::string& value);

// The method the app page sends a request with, by its "act": "POST" for the
// actions that change anything (the endpoint serves those over POST only),
// "GET" for the rest.
std::string Page_Method(const std::string& query);

// The CGI variables of a request whose parameters are all in query, sent
// with the given method: a POST gets an empty url-encoded body.
std::map<std::string, std::string> Request_Env(const std::string& query,
                                               const std::string& method);

#endif
