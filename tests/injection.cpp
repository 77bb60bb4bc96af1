#include "injection.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "cgi_actions_support.h"
#include "platform.h"

namespace injection {

const char USER[] = "alice";
const char OTHER[] = "otto";
const char STRACE[] = "/usr/bin/strace";

namespace {

// The calls that change state, as strace names them on x86-64 and i386.
// A "?" lets strace pass over a name that this architecture lacks.
const char CALLS[] =
    "?open,openat,?creat,write,writev,pwrite64,?rename,renameat,?renameat2,fsync,fdatasync,"
    "ftruncate,truncate,?unlink,unlinkat,?mkdir,mkdirat,fchown,?fchown32,fchownat,fchmod,"
    "fchmodat,?link,linkat";

// ---- strace's log ----------------------------------------------------------------

// The traced calls of one log, in order: one line each, as strace writes
// them without -f.
std::vector<T_CALL_> Read_Calls(const std::string& log) {
  std::vector<T_CALL_> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The call at which the process was killed is the one before.
    if (line.compare(0, 26, "+++ killed by SIGKILL +++") == 0 && !calls.empty()) {
      calls.back().injected = true;
    }
    // A signal that the injection sent comes from the kernel, after its call.
    if (line.compare(0, 4, "--- ") == 0 && line.find("si_code=SI_KERNEL") != std::string::npos &&
        !calls.empty()) {
      calls.back().injected = true;
    }
    size_t paren = line.find('(');
    if (paren == std::string::npos || line.compare(0, 3, "---") == 0 ||
        line.compare(0, 3, "+++") == 0) {
      continue;
    }
    T_CALL_ call;
    call.name = line.substr(0, paren);
    call.line = line;
    call.injected = line.find("(INJECTED)") != std::string::npos;
    calls.push_back(call);
  }
  return calls;
}

bool Is_Write_Call(const std::string& name) {
  return name == "write" || name == "writev" || name == "pwrite64";
}

bool Is_Open_Call(const std::string& name) {
  return name == "open" || name == "openat" || name == "creat";
}

}  // namespace

// Does the call change a file under root? Open counts when it opens for
// writing or creates; a call on a descriptor counts by the descriptor's
// path (strace -y), so the reply on standard output never does.
bool Changes_State_Under(const T_CALL_& call, const std::string& root) {
  const std::string under = root + "/";
  if (Is_Open_Call(call.name)) {
    if (call.name != "creat" && call.line.find("O_WRONLY") == std::string::npos &&
        call.line.find("O_RDWR") == std::string::npos &&
        call.line.find("O_CREAT") == std::string::npos &&
        call.line.find("O_TRUNC") == std::string::npos) {
      return false;
    }
    size_t args_end = call.line.rfind(") = ");
    return call.line.substr(0, args_end).find(under) != std::string::npos;
  }
  if (Is_Write_Call(call.name) || call.name == "fsync" || call.name == "fdatasync" ||
      call.name == "ftruncate" || call.name.compare(0, 6, "fchown") == 0 ||
      call.name == "fchmod") {
    // The first argument only: written data may name paths too.
    size_t comma = call.line.find(',');
    std::string fd = call.line.substr(0, comma == std::string::npos ? call.line.size() : comma);
    return fd.find("<" + under) != std::string::npos;
  }
  size_t args_end = call.line.rfind(") = ");
  return call.line.substr(0, args_end).find(under) != std::string::npos;
}

bool Could_Be_Full(const T_CALL_& call) {
  return Is_Write_Call(call.name) ||
         (Is_Open_Call(call.name) && call.line.find("O_CREAT") != std::string::npos) ||
         call.name.compare(0, 5, "mkdir") == 0 || call.name.compare(0, 6, "rename") == 0 ||
         call.name.compare(0, 4, "link") == 0 || call.name == "ftruncate";
}

// ---- The state an operation leaves --------------------------------------------

namespace {

std::map<std::string, std::string> Settings_Of(const std::string& path, bool* parsed) {
  std::map<std::string, std::string> out;
  T_STR_SECT_NODE_* list = nullptr;
  *parsed = Read_Conf_File(path.c_str(), &list) == 0;
  for (T_STR_SECT_NODE_* s = list; s != nullptr; s = s->next) {
    if (std::string(s->name) != "user") continue;
    for (T_STR_PAIR_NODE_* p = s->pairs; p != nullptr; p = p->next) {
      out[p->key] = p->value == nullptr ? "" : p->value;
    }
  }
  if (list != nullptr) Release_Sect_List(list);
  return out;
}

}  // namespace

std::string Relative(std::string text, const std::string& root) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) {
    text.replace(at, root.size(), "<ROOT>");
  }
  return text;
}

T_STATE_ State_Of(const Sandbox& sbx) {
  T_STATE_ st;
  st.user_dir = Sandbox::Exists(sbx.User_Dir(USER));
  if (st.user_dir) st.settings = Settings_Of(Settings_Path(sbx, USER), &st.settings_parse);
  st.entries = Schedule_Of(sbx, USER);
  st.authorization = Sandbox::Read_File(sbx.User_Dir(USER) + "/.grive");
  st.other_entries = Schedule_Of(sbx, OTHER);
  for (std::string& e : st.entries) e = Relative(e, sbx.Root());
  for (std::string& e : st.other_entries) e = Relative(e, sbx.Root());
  for (const std::string& f : Sandbox::List_Tree(sbx.Root())) st.files.insert(f);
  return st;
}

std::string Describe(const T_STATE_& st) {
  std::ostringstream out;
  out << (st.user_dir ? "folder" : "no folder") << "; settings:";
  for (const auto& kv : st.settings) out << " " << kv.first << "=" << kv.second;
  out << "; entries " << st.entries.size();
  return out.str();
}

// ---- The operations ------------------------------------------------------------


namespace {

std::string Settings_Text(const std::string& paused, const std::string& folder,
                          const std::string& sync, const std::string& error = "0") {
  return "[user]\npaused=\"" + paused + "\"\nfolder=\"" + folder + "\"\nsync=\"" + sync +
         "\"\nerror=\"" + error + "\"\n";
}

// The flags of a mode, as the schedule line carries them.
std::string Flags_Of(const std::string& sync) {
  if (sync == "upload") return " -U";
  if (sync == "download") return " -D";
  if (sync == "sync") return " -U -D";
  return "";
}

void Lay_Out_Users(Sandbox& sbx, bool alice_paused, bool alice_entry) {
  // The pass does nothing here: it is not what is tested, and it would
  // change the user's folder behind the test's back.
  Replace_Program(sbx, "grivewrap.sh", "exit 0\n");
  Sandbox::Make_Dirs(sbx.Volume() + "/Public/a");
  Sandbox::Make_Dirs(sbx.Volume() + "/Public/b");
  Sandbox::Make_Dirs(sbx.User_Dir(USER));
  chmod(sbx.User_Dir(USER).c_str(), 0700);
  Sandbox::Write_File(Settings_Path(sbx, USER),
                      Settings_Text(alice_paused ? "Yes" : "No", "/Public/a", "upload"));
  chmod(Settings_Path(sbx, USER).c_str(), 0600);
  Sandbox::Write_File(sbx.User_Dir(USER) + "/.grive", "alice\n");
  Sandbox::Write_File(sbx.User_Dir(USER) + "/.grive_state", "state\n");
  Sandbox::Make_Dirs(sbx.User_Dir(OTHER));
  Sandbox::Write_File(Settings_Path(sbx, OTHER), Settings_Text("No", "/Public/b", "sync"));
  std::string tab = Schedule_Entry(sbx, OTHER, sbx.Volume() + "/Public/b", " -U -D") + "\n";
  if (alice_entry) {
    tab += Schedule_Entry(sbx, USER, sbx.Volume() + "/Public/a", " -U") + "\n";
  }
  Sandbox::Write_File(sbx.Crontab(), tab);
  chmod(sbx.Crontab().c_str(), 0644);
}

}  // namespace

std::map<std::string, std::string> Post(const std::string& body) {
  return {{"REMOTE_USER", USER},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", std::to_string(body.size())},
          {"GATEWAY_INTERFACE", "CGI/1.1"},
          {"QUERY_STRING", ""}};
}

namespace {

T_OPERATION_ Cgi_Operation(const std::string& name, const std::string& body,
                           std::function<void(Sandbox&)> setup) {
  T_OPERATION_ op;
  op.name = name;
  op.setup = std::move(setup);
  op.argv = {"vellora-cgi"};
  op.env = Post(body);
  op.input = body;
  op.succeeded = [](const T_RESULT_& r) { return r.out == Json_Success(); };
  return op;
}

}  // namespace

std::vector<T_OPERATION_> Operations() {
  std::vector<T_OPERATION_> ops;
  ops.push_back(Cgi_Operation("folder", "act=folder&folder=%2FPublic%2Fb&sync=download",
                              [](Sandbox& s) { Lay_Out_Users(s, false, true); }));
  ops.push_back(Cgi_Operation("pause", "act=paused&paused=true",
                              [](Sandbox& s) { Lay_Out_Users(s, false, true); }));
  ops.push_back(Cgi_Operation("resume", "act=paused&paused=false",
                              [](Sandbox& s) { Lay_Out_Users(s, true, false); }));
  ops.push_back(Cgi_Operation("unlink", "act=unlink",
                              [](Sandbox& s) { Lay_Out_Users(s, false, true); }));
  ops.push_back(Cgi_Operation("run", "act=run",
                              [](Sandbox& s) { Lay_Out_Users(s, false, true); }));

  // The recorder after a full disk that has found enough space again: its
  // exit status 0 says "cleared", which must then be in the file.
  T_OPERATION_ errcheck;
  errcheck.name = "vellora-errcheck";
  errcheck.setup = [](Sandbox& s) {
    Lay_Out_Users(s, true, false);
    Sandbox::Write_File(Settings_Path(s, USER), Settings_Text("Yes", "/Public/a", "upload", "5"));
    Sandbox::Write_File(s.User_Dir(USER) + "/grivelog",
                        "2026-12-17 11:46:37  Synchronizing files\n"
                        "2026-12-17 11:46:38  download \"./x.bin\"\n"
                        "error: cannot write \"./x.bin\": No space left on device\n");
  };
  errcheck.argv = {"vellora-errcheck", USER};
  errcheck.env = {{"VELLORA_TEST_AVAIL_BYTES", "1000000000000"}};
  errcheck.succeeded = [](const T_RESULT_& r) { return r.status == 0; };
  errcheck.schedule_follows = false;
  ops.push_back(errcheck);

  T_OPERATION_ start;
  start.name = "vellora-service start";
  start.setup = [](Sandbox& s) { Lay_Out_Users(s, false, false); };
  start.argv = {"vellora-service", "start"};
  start.succeeded = [](const T_RESULT_& r) {
    return r.status == 0 && r.err.find(std::string(": ") + USER + ": ") == std::string::npos;
  };
  start.reports_on_stderr = true;
  ops.push_back(start);

  // The token exchange of a user not linked yet: a success must leave the
  // account's authorization, whole.
  T_OPERATION_ token = Cgi_Operation(
      "token", "act=token&token=vellora-alice&name=alice&callback=cb", [](Sandbox& s) {
        Lay_Out_Users(s, true, false);
        unlink((s.User_Dir(USER) + "/.grive").c_str());
      });
  token.succeeded = [](const T_RESULT_& r) {
    return r.out == SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")";
  };
  ops.push_back(token);
  return ops;
}

std::string Operation_Name(int index) {
  static const char* const NAMES[] = {"Folder", "Pause",    "Resume",       "Unlink",
                                      "Run",    "Errcheck", "ServiceStart", "Token"};
  return NAMES[index];
}

namespace {

// ---- Running one --------------------------------------------------------------

const char SCRIPT_NAMES[][16] = {"addcron.sh", "delcron.sh", "grive"};
// The tools by which the scripts change files.
const char TOOL_NAMES[][8] = {"cp", "mv", "rm", "awk", "chmod"};

// A wrapper that runs real under strace, with its log in the fault folder:
// NAME.N.log for its N-th invocation. The target names the one invocation
// in which a call fails.
std::string Wrapper(const std::string& real) {
  const std::string trace = std::string(STRACE) + " -qq -y -o \"$dir/$name.$i.log\" -e trace=" +
                            CALLS;
  // Untraced where no run asked for a trace (the steps after a kill). The
  // counting run traces every invocation; a run with a fault traces only
  // the one it targets, since only that one's calls are read: the others
  // run at full speed, but are numbered all the same (their empty logs).
  return "[ -n \"${VELLORA_FAULT_DIR:-}\" ] || exec " + real + " \"$@\"\n"
         "name=${0##*/}\n"
         "dir=$VELLORA_FAULT_DIR\n"
         "i=1; while [ -e \"$dir/$name.$i.log\" ]; do i=$((i + 1)); done\n"
         ": >\"$dir/$name.$i.log\"\n"
         "[ -n \"${VELLORA_FAULT_TARGET:-}\" ] || exec " + trace + " " + real + " \"$@\"\n"
         "if [ \"$VELLORA_FAULT_TARGET\" = \"$name.$i\" ]; then\n"
         "  exec " + trace + " -e inject=$VELLORA_FAULT_CALL:$VELLORA_FAULT_WHAT:"
         "when=$VELLORA_FAULT_WHEN " + real + " \"$@\"\n"
         "fi\n"
         "exec " + real + " \"$@\"\n";
}

// Each script runs in its shell under strace, and so does each tool that
// it starts by name (the sandbox's own folder comes first on PATH).
void Wrap_Scripts(Sandbox& sbx) {
  for (const char* name : SCRIPT_NAMES) {
    std::string path = sbx.Bin() + name;
    ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
    Replace_Program(sbx, name, Wrapper("/bin/sh \"$0.real\""));
  }
  for (const char* name : TOOL_NAMES) {
    std::string real;
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      if (real.empty() && access((std::string(dir) + name).c_str(), X_OK) == 0) {
        real = std::string(dir) + name;
      }
    }
    ASSERT_FALSE(real.empty()) << name;
    std::string path = sbx.Path("fakebin/") + name;
    Sandbox::Write_File(path, "#!/bin/sh\n" + Wrapper(real));
    chmod(path.c_str(), 0755);
  }
}

std::string Fault_Dir() {
  char tmpl[] = "/tmp/vellora-faults-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

}  // namespace

T_RUN_ Run_Once(const T_OPERATION_& op, const T_TARGET_& target,
                const std::function<void(Sandbox&, T_RUN_&)>& after) {
  T_RUN_ run;
  Sandbox sbx;
  op.setup(sbx);
  Wrap_Scripts(sbx);
  const std::string dir = Fault_Dir();
  std::map<std::string, std::string> env = op.env;
  env["VELLORA_FAULT_DIR"] = dir;
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60"};
  // Like the scripts and tools (Wrapper), the program is traced in the
  // counting run and where it is the target; a fault elsewhere leaves it
  // untraced.
  if (target.fault.empty() || target.process == "program") {
    argv.insert(argv.end(), {STRACE, "-qq", "-y", "-o", dir + "/program.log", "-e",
                             std::string("trace=") + CALLS});
    if (!target.fault.empty()) {
      argv.push_back("-e");
      argv.push_back("inject=" + target.call + ":" + target.fault +
                     ":when=" + std::to_string(target.when));
    }
    argv.push_back("--");
  } else {
    env["VELLORA_FAULT_TARGET"] = target.process;
    env["VELLORA_FAULT_CALL"] = target.call;
    env["VELLORA_FAULT_WHAT"] = target.fault;
    env["VELLORA_FAULT_WHEN"] = std::to_string(target.when);
  }
  argv.push_back(sbx.Bin() + op.argv[0]);
  for (size_t i = 1; i < op.argv.size(); ++i) argv.push_back(op.argv[i]);
  const auto began = std::chrono::steady_clock::now();
  T_RUN_RESULT_ r = sbx.Run(argv, env, op.input);
  run.result = {r.status, r.out, r.err};
  // Killed by the timeout: a kill by the injection ends the program at once.
  run.hung = std::chrono::steady_clock::now() - began > std::chrono::seconds(55);
  // What the detached pass and the scripts left running ends before the
  // state is read.
  run.left_running = !Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 20);
  run.state = State_Of(sbx);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
      run.calls[name.substr(0, name.size() - 4)] = Read_Calls(dir + "/" + name);
      unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
  for (auto& kv : run.calls) {
    for (T_CALL_& c : kv.second) c.line = Relative(c.line, sbx.Root());
  }
  if (after) after(sbx, run);
  return run;
}

T_STATE_ Start_State(const T_OPERATION_& op) {
  Sandbox sbx;
  op.setup(sbx);
  Wrap_Scripts(sbx);
  return State_Of(sbx);
}

std::string Baseline_Of(int index, T_BASELINE_* base) {
  base->op = Operations()[(size_t)index];
  base->start.state = Start_State(base->op);
  base->done = Run_Once(base->op, T_TARGET_());
  if (!base->op.succeeded(base->done.result)) {
    return base->op.name + " fails without a fault: " + base->done.result.out +
           base->done.result.err;
  }
  if (base->done.calls["program"].empty()) return "strace traced nothing";
  return "";
}

std::vector<T_TARGET_> Points_Of(
    const T_RUN_& counting, const std::function<std::vector<std::string>(const T_CALL_&)>& faults) {
  std::vector<T_TARGET_> points;
  for (const auto& kv : counting.calls) {
    std::map<std::string, int> seen;
    for (size_t i = 0; i < kv.second.size(); ++i) {
      const T_CALL_& call = kv.second[i];
      int when = ++seen[call.name];
      if (!Changes_State_Under(call, "<ROOT>")) continue;
      T_TARGET_ t;
      t.process = kv.first;
      t.place = (int)i + 1;
      t.call = call.name;
      t.when = when;
      t.expected = call.line;
      for (const std::string& fault : faults(call)) {
        t.fault = fault;
        points.push_back(t);
      }
    }
  }
  return points;
}

T_RUN_ Run_At(const T_OPERATION_& op, const T_TARGET_& counted, bool* reached, int* runs,
              const std::function<void(Sandbox&, T_RUN_&)>& after) {
  T_TARGET_ point = counted;
  T_RUN_ run;
  std::string injected;
  for (int attempt = 0; attempt < 4; ++attempt) {
    run = Run_Once(op, point, after);
    ++*runs;
    injected.clear();
    int when = 0, found = 0;
    for (const T_CALL_& c : run.calls[point.process]) {
      if (c.name != point.call) continue;
      ++when;
      if (c.injected) injected = c.line;
      if (found == 0 && c.line.compare(0, 24, point.expected, 0, 24) == 0) found = when;
    }
    if (injected.compare(0, 24, point.expected, 0, 24) == 0 || found == 0) break;
    point.when = found;
  }
  *reached = injected.compare(0, 24, point.expected, 0, 24) == 0;
  if (!*reached) {
    printf("[ drifted  ] %s: %s at %s call %d (%s); hit instead: %s\n", op.name.c_str(),
           point.fault.c_str(), point.process.c_str(), point.place, point.expected.c_str(),
           injected.empty() ? "none" : injected.c_str());
  }
  return run;
}

// ---- Shards -------------------------------------------------------------------

std::string Shard_Name(int param) {
  return Operation_Name(Operation_Of(param)) + "_" + std::to_string(param % SHARDS + 1) + "of" +
         std::to_string(SHARDS);
}

std::vector<T_TARGET_> Shard_Of(const std::vector<T_TARGET_>& points, int param) {
  std::vector<T_TARGET_> shard;
  for (size_t i = (size_t)(param % SHARDS); i < points.size(); i += SHARDS) {
    shard.push_back(points[i]);
  }
  return shard;
}

void T_SHARD_TEST_::Check_Every_Point(const std::vector<T_TARGET_>& all, const char* kind,
                                      T_FIGURES_& figures,
                                      const std::function<std::string(const T_TARGET_&)>& how,
                                      const T_JUDGE_& judge,
                                      const std::function<void(Sandbox&, T_RUN_&)>& after) {
  const T_OPERATION_& op = base.op;
  SCOPED_TRACE(op.name);
  figures.operations += First_Shard();
  const std::vector<T_TARGET_> points = Shard_Of(all, GetParam());
  figures.points += (int)points.size();
  int violations = 0;
  for (const T_TARGET_& point : points) {
    bool reached = false;
    T_RUN_ run = Run_At(op, point, &reached, &figures.runs, after);
    if (!reached) figures.drifted++;
    for (const std::string& w : judge(run)) {
      violations++;
      ADD_FAILURE() << op.name << ": " << how(point) << " at " << point.process << " call "
                    << point.place << " (" << point.expected << "): " << w
                    << "\n  reply: " << run.result.out << run.result.err;
    }
  }
  figures.violations += violations;
  printf("[ figures  ] %s: %s %zu, violations %d\n", Shard_Name(GetParam()).c_str(), kind,
         points.size(), violations);
}

// ---- The rules ----------------------------------------------------------------

void Check_Whole(const T_RUN_& start, const T_RUN_& done, const T_RUN_& run,
                 std::vector<std::string>& wrong) {
  const T_STATE_& st = run.state;
  if (run.hung) wrong.push_back("hung (killed after 60 s)");
  if (run.left_running) wrong.push_back("left processes running");
  if (st.other_entries != start.state.other_entries) wrong.push_back("another user's entry lost");
  if (!st.user_dir) return;
  // An unlink stopped in the folder's removal may have taken the settings:
  // a folder without them is a new user's, paused.
  const std::string settings_file =
      "usr/local/Quessel/vellora/etc/" + std::string(USER) + "/.config";
  if (st.files.count(settings_file) == 0 && st.settings.empty()) return;
  if (!st.settings_parse) wrong.push_back("settings do not parse");
  // The safe state: the new settings, or the old ones where the change
  // removes them (an unlink), with the user paused.
  std::map<std::string, std::string> safe =
      done.state.user_dir ? done.state.settings : start.state.settings;
  if (!safe.empty()) safe["paused"] = "Yes";
  if (st.settings != start.state.settings && st.settings != done.state.settings &&
      st.settings != safe) {
    wrong.push_back("settings neither old, new nor the safe state: " + Describe(st));
  }
}

std::vector<std::string> Left_Behind(const T_STATE_& start, const T_STATE_& done,
                                     const T_STATE_& st) {
  std::vector<std::string> left;
  for (const std::string& f : st.files) {
    // The user's lock file is made by the first action and kept; a failed
    // action may have made it.
    bool lock_file = f == "usr/local/Quessel/vellora/etc/" + std::string(USER) + "/.lock";
    if (start.files.count(f) == 0 && done.files.count(f) == 0 && !lock_file) left.push_back(f);
  }
  return left;
}

std::string Disagreement(const T_STATE_& state) {
  T_STATE_ st = state;
  bool paused = !st.user_dir || st.settings["paused"] != "No";
  if (paused) return st.entries.empty() ? "" : "paused or unlinked, with an entry";
  if (st.settings["folder"] == "") return "";
  bool one_right = st.entries.size() == 1 &&
                   st.entries[0].find("'" + std::string(USER) + "' '") != std::string::npos &&
                   st.entries[0].find("/volume1" + st.settings["folder"] + "'" +
                                      Flags_Of(st.settings["sync"]) + " # ") != std::string::npos;
  return one_right ? ""
                   : "unpaused with a usable folder, but not exactly its one entry: " + Describe(st);
}

}  // namespace injection
