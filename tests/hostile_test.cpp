// Hostile input at every way into the system, run installed in a sandbox:
// one table of values, each fed to every request parameter of every action
// (GET and POST), to the session user name (REMOTE_USER and the first line
// of a session file), to the run logs and settings that the status report
// and vellora-errcheck read, and to the command lines of vellora-errcheck
// and vellora-service.
//
// Every value carries a command that would create the file "canary" at the
// sandbox root if any shell ever read it as code. After each case: no
// canary, every reply well formed, and nothing beneath the root changed but
// the user config folders, the sync folders, the schedule and su.log.
//
// One case is one value on one way in, so ctest runs them side by side.
// User names end in a tag taken from the sandbox root: the stop of a user's
// engine selects processes of the whole machine by substring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi_actions_support.h"
#include "reply_check.h"
#include "sandbox.h"

namespace {

using reply_check::Is_Well_Formed_Reply;
using T_PARAMS_ = std::vector<std::pair<std::string, std::string>>;

// Every program runs with HOME at the sandbox root: "cd" without an operand
// leads there, so the injected command needs no "/" and the values can
// stand as user and file names too.
const std::string TOUCH = "cd;touch canary";

std::string Repeat_To(const std::string& unit, size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

struct T_HOSTILE_ {
  const char* name;
  std::string (*make)(const std::string& root);
};

const T_HOSTILE_ VALUES[] = {
    {"SingleQuote", [](const std::string&) { return "';" + TOUCH + ";'"; }},
    {"DoubleQuote", [](const std::string&) { return "\";" + TOUCH + ";\""; }},
    {"Backslash",
     [](const std::string&) { return "\\';" + TOUCH + ";'\\\";" + TOUCH + ";\\\"\\"; }},
    {"CommandSubstitution", [](const std::string&) { return "$(" + TOUCH + ")"; }},
    {"Backquote", [](const std::string&) { return "`" + TOUCH + "`"; }},
    {"Semicolon", [](const std::string&) { return ";" + TOUCH; }},
    {"Pipe", [](const std::string&) { return "x|(" + TOUCH + ")"; }},
    {"Ampersand", [](const std::string&) { return "x&(" + TOUCH + ")&"; }},
    {"Newline", [](const std::string&) { return "x\n" + TOUCH + "\n"; }},
    {"FormatDirectives", [](const std::string&) { return std::string("%n%n%s%s%x%99999999d%"); }},
    {"AbsolutePath",
     [](const std::string& root) {
       return "$(touch " + root + "/canary)';touch " + root + "/canary;'";
     }},
    {"DotDot",
     [](const std::string& root) { return Repeat_To("../", 36) + root.substr(1) + "/decoy"; }},
    // su, sh and the engine would take it for options: "-c" and a command.
    {"LeadingDash", [](const std::string&) { return "-c" + TOUCH; }},
    {"Nul", [](const std::string&) { return std::string("x\0;", 3) + TOUCH; }},
    {"Bytes5000", [](const std::string&) { return Repeat_To("$(" + TOUCH + ")';\"`", 5000); }},
    {"Bytes100000",
     [](const std::string&) {
       std::string head = "$(" + TOUCH + ")", tail = "';" + TOUCH + ";'";
       return head + std::string(100000 - head.size() - tail.size(), 'a') + tail;
     }},
    {"InvalidUtf8",
     [](const std::string&) {
       return "\xc0\xaf\xff\xfe$(" + TOUCH + ")\xed\xa0\x80\xf8\x88\x80\x80\x80";
     }},
};
constexpr size_t VALUE_COUNT = sizeof VALUES / sizeof VALUES[0];

// Run-log lines carry their message after a 21-character time prefix.
const std::string PREFIX = "2024-05-01 10:00:00  ";

const std::string SESSION_REPLY = JSON_HEADER + Code_Body(5000);
const std::string ERRCHECK_5006 = "{ \"success\": false, \"error_code\": 5006 }\n";
const std::string USAGE = "usage: $0 {start|stop|deluser $NAME}";
const std::string APP_ETC = "usr/local/Quessel/vellora/etc/";
const std::string APP_VAR = "usr/local/Quessel/vellora/var";
const std::string APP_QUEUE = "usr/local/Quessel/vellora/queue";

// Totals over the cases run in this process, printed at its end.
int g_inputs = 0;
int g_canaries = 0;
int g_cases = 0;

class Figures : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("[ figures  ] hostile cases %d, inputs tried %d, canaries created %d\n", g_cases,
           g_inputs, g_canaries);
  }
};
[[maybe_unused]] const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new Figures);

// What the endpoint, su and the file system take for a user name (the
// agent's rule): names outside it are refused before anything is done.
bool Is_Usable_User(const std::string& name) {
  return !name.empty() && name.size() <= 128 && name[0] != '-' && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Whether the text can name one entry of a folder.
bool Is_File_Name(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Form encoding of the parameters; with raw, a value that decodes to itself
// (none of & = % + in it) goes into the form as its own bytes.
std::string Form(const T_PARAMS_& params, bool raw) {
  std::string out;
  for (const auto& p : params) {
    bool as_is = raw && p.second.find_first_of("&=%+") == std::string::npos;
    out += (out.empty() ? "" : "&") + p.first + "=" + (as_is ? p.second : Url_Encode(p.second));
  }
  return out;
}

class Hostile : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    value = VALUES[GetParam()].make(sbx.Root());
    tag = sbx.Root().substr(sbx.Root().size() - 6);
    user = "m" + tag + "z";
    canary = sbx.Path("canary");
    Make_User(sbx, user);
    Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "acct\n");
    empty_folder = Sync_Folder("e" + tag);
    full_folder = Sync_Folder("f" + tag);
    Sandbox::Write_File(sbx.Volume() + full_folder + "/kept.txt", "kept");
    Sandbox::Write_File(sbx.Path("decoy"), "decoy");
    Sandbox::Write_File(sbx.Volume() + "/Public/decoy", "decoy");
  }

  void TearDown() override {
    // Runs that the requests started end by themselves; the run-error
    // recorder after a failed one is the last to write.
    EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60)) << Process_List();
    bool created = Sandbox::Exists(canary);
    EXPECT_FALSE(created) << "an injected command ran";
    if (frozen) {
      EXPECT_EQ(Snapshot(), before);
    }
    g_cases++;
    g_inputs += inputs;
    g_canaries += created ? 1 : 0;
    printf("[ figures  ] %s: inputs tried %d, canary %s\n",
           ::testing::UnitTest::GetInstance()->current_test_info()->name(), inputs,
           created ? "CREATED" : "not created");
  }

  std::string Sync_Folder(const std::string& sub) {
    sync_folders.push_back(sub);
    return Make_Sync_Folder(sbx, sub);
  }

  // Everything beneath the root as it stands, except what the system may
  // change: the user config folders, the sync folders, the schedule, the
  // stand-in su's log, the stand-in engine's cloud, and what the app keeps
  // for itself beside bin/ and etc/ (kept account answers, the pass queue).
  bool Is_Free(const std::string& rel) const {
    auto within = [&](const std::string& dir) {
      return rel == dir || rel.compare(0, dir.size() + 1, dir + "/") == 0;
    };
    // The app etc directory itself too: its mode is the app's to keep.
    if (within(APP_ETC.substr(0, APP_ETC.size() - 1)) || rel == "etc/crontab" ||
        rel == "etc/.vellora-crontab.lock" || rel == "su.log" || within("cloud") ||
        within(APP_VAR) || within(APP_QUEUE)) {
      return true;
    }
    for (const std::string& s : sync_folders) {
      if (within("volume1/Public/" + s)) return true;
    }
    return false;
  }

  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const std::string& rel : Sandbox::List_Tree(sbx.Root())) {
      if (Is_Free(rel)) continue;
      struct stat st;
      std::ostringstream s;
      if (lstat(sbx.Path(rel).c_str(), &st) != 0) {
        s << "vanished";
      } else {
        s << std::oct << st.st_mode << std::dec;
        // A folder's own times change with its entries, which are listed.
        if (!S_ISDIR(st.st_mode)) {
          s << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        }
      }
      out[rel] = s.str();
    }
    return out;
  }

  void Freeze() {
    before = Snapshot();
    frozen = true;
  }

  std::string Process_List() const {
    std::string out;
    for (const T_PROCESS_& p : sbx.Processes()) out += p.args.substr(0, 200) + "\n";
    return out;
  }

  void Expect_Reply(const T_RUN_RESULT_& r, const std::string& what) {
    inputs++;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_TRUE(Is_Well_Formed_Reply(r.out)) << what;
  }

  // Exactly the session error reply for a name the agent refuses.
  void Expect_User_Reply(const T_RUN_RESULT_& r, bool usable, const std::string& what) {
    Expect_Reply(r, what);
    if (!usable) {
      EXPECT_EQ(r.out, SESSION_REPLY) << what;
    }
  }

  std::string Settings_Text() const { return Sandbox::Read_File(Settings_Path(sbx, user)); }

  Sandbox sbx;
  std::string value, tag, user, canary, empty_folder, full_folder;
  std::vector<std::string> sync_folders;
  std::map<std::string, std::string> before;
  bool frozen = false;
  int inputs = 0;
};

// ---- Request parameters ------------------------------------------------------

// Each action's own parameters with values it accepts; the one under test
// is then replaced.
T_PARAMS_ Defaults(const std::string& act, const std::string& user, const std::string& folder) {
  if (act == "token") return {{"act", act}, {"token", "t"}, {"name", user}, {"callback", "cb"}};
  if (act == "folder") return {{"act", act}, {"folder", folder}, {"sync", "upload"}};
  if (act == "paused") return {{"act", act}, {"paused", "true"}};
  return {{"act", act}};
}

TEST_P(Hostile, RequestParameters) {
  struct T_SLOT_ {
    std::string act, param, value;
  };
  std::vector<T_SLOT_> slots = {{"", "act", value}};
  for (const char* act : {"status", "token", "folder", "paused"})
    slots.push_back({act, "sid", value});
  for (const char* param : {"token", "name", "callback"}) slots.push_back({"token", param, value});
  slots.push_back({"folder", "folder", value});
  // A share path, so that the value gets past the share lookup.
  slots.push_back({"folder", "folder", "/Public/" + value});
  slots.push_back({"folder", "sync", value});
  slots.push_back({"paused", "paused", value});
  // A resume reads the stored hostile mode back into its commands.
  slots.push_back({"paused", "paused", "false"});
  // Last: an unlink that goes through removes the user config folder.
  slots.push_back({"unlink", "sid", value});
  Freeze();

  for (const T_SLOT_& slot : slots) {
    T_PARAMS_ params = slot.act.empty() ? T_PARAMS_{} : Defaults(slot.act, user, empty_folder);
    auto at = std::find_if(params.begin(), params.end(),
                           [&](const auto& p) { return p.first == slot.param; });
    if (at == params.end()) {
      params.insert(params.begin(), {slot.param, slot.value});
    } else {
      at->second = slot.value;
    }
    const std::string what = slot.act + " " + slot.param;
    Expect_Reply(sbx.Cgi(Form(params, false), user), "GET " + what);
    Expect_Reply(sbx.Cgi_Post("", Form(params, false), user), "POST " + what);
    // A body may carry a NUL as it is, besides as %00.
    if (slot.value.find('\0') != std::string::npos) {
      Expect_Reply(sbx.Cgi_Post("", Form(params, true), user), "raw POST " + what);
    }
  }
}

// ---- Where the request says it comes from ----------------------------------------

// The headers that tell whether a request comes from the app's own page.
// A value that is no origin of ours is refused like a request without a
// session; one that reads as an authority of its own, given as both Host
// and Origin, is our own origin and gets an ordinary reply.
TEST_P(Hostile, RequestHeaders) {
  // The environment cannot carry a NUL.
  const std::string v = value.substr(0, value.find('\0'));
  const std::string host = "nas.local";
  struct T_HEADERS_ {
    const char* what;
    std::map<std::string, std::string> headers;
    bool refused;
  };
  const std::vector<T_HEADERS_> cases = {
      {"Sec-Fetch-Site", {{"HTTP_SEC_FETCH_SITE", v}}, true},
      {"Origin", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", v}}, true},
      {"Origin after the scheme", {{"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + v}}, true},
      {"Host", {{"HTTP_HOST", v}, {"HTTP_ORIGIN", "http://" + host}}, true},
      // The scheme the web server reports says nothing behind an HTTPS
      // front: whatever it holds, Origin and Host alone decide.
      {"REQUEST_SCHEME",
       {{"REQUEST_SCHEME", v}, {"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + host}}, false},
      {"Host and Origin alike", {{"HTTP_HOST", v}, {"HTTP_ORIGIN", "http://" + v}}, false},
      {"HTTPS", {{"HTTPS", v}, {"HTTP_HOST", host}, {"HTTP_ORIGIN", "http://" + host}}, false},
  };
  Freeze();
  for (const T_HEADERS_& c : cases) {
    T_RUN_RESULT_ r = sbx.Run({sbx.Bin() + "vellora-cgi"},
                              Cgi_Env("act=paused&paused=true", user, c.headers));
    Expect_Reply(r, c.what);
    if (c.refused) {
      EXPECT_EQ(r.out, SESSION_REPLY) << c.what;
    }
  }
}

// ---- The session user --------------------------------------------------------

TEST_P(Hostile, SessionUser) {
  // A login session whose first line holds the name; where the value holds
  // a line feed, the tag comes first so that the first line stays unique.
  const std::string by_env = value + "_u" + tag;
  const std::string by_session =
      value.find('\n') == std::string::npos ? by_env : "u" + tag + "_" + value;
  const std::string sid = "Hs" + tag + "0123456789abcdef";
  Sandbox::Write_File(sbx.Path("var/run/quessel/sessions/" + sid), by_session + "\n");
  std::string first_line = by_session.substr(0, by_session.find('\n'));
  Freeze();

  struct T_WAY_ {
    const char* name;
    std::string user;    // as the request names it
    std::string query;   // what comes before the action's parameters
    std::string remote;  // REMOTE_USER
    bool usable;
  };
  std::vector<T_WAY_> ways;
  // The environment cannot carry a NUL; a session file can.
  if (by_env.find('\0') == std::string::npos) {
    ways.push_back({"REMOTE_USER", by_env, "", by_env, Is_Usable_User(by_env)});
  }
  ways.push_back({"session", first_line, "sid=" + sid + "&", "", Is_Usable_User(first_line)});

  for (const T_WAY_& way : ways) {
    SCOPED_TRACE(way.name);
    auto request = [&](const T_PARAMS_& params) {
      return sbx.Cgi(way.query + Form(params, false), way.remote);
    };
    T_RUN_RESULT_ status = request({{"act", "status"}});
    Expect_User_Reply(status, way.usable, "status");
    if (way.usable) {
      // A name taken for a user stands in the authorization address as it
      // is written, made safe by the JSON builder alone.
      const std::string success = JSON_HEADER + "{ \"success\": true,";
      EXPECT_EQ(status.out.compare(0, success.size(), success), 0) << status.out.substr(0, 300);
      EXPECT_EQ(Setting(sbx, way.user, "paused"), "Yes");
    }
    Expect_User_Reply(
        request({{"act", "token"}, {"token", "t"}, {"name", way.user}, {"callback", "cb"}}),
        way.usable, "token");
    Expect_User_Reply(request({{"act", "folder"}, {"folder", empty_folder}, {"sync", "sync"}}),
                      way.usable, "folder");
    Expect_User_Reply(request({{"act", "paused"}, {"paused", "true"}}), way.usable, "pause");
    Expect_User_Reply(request({{"act", "paused"}, {"paused", "false"}}), way.usable, "resume");
    Expect_User_Reply(request({{"act", "run"}}), way.usable, "run");
    Expect_User_Reply(request({{"act", "history"}}), way.usable, "history");
    Expect_User_Reply(request({{"act", "log"}}), way.usable, "log");
    // A run that starts while the folder is removed may write into it.
    ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
    Expect_User_Reply(request({{"act", "unlink"}}), way.usable, "unlink");
    if (Is_File_Name(way.user)) {
      EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(way.user)));
    }
  }
  EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
}

// ---- Run logs and stored settings ------------------------------------------------

// A log of the expected shape with the value wherever the engine writes a
// name or a count: the count line, the file lines, and the line before the
// first error line, which names the partial file of a full disk.
std::string Hostile_Log(const std::string& v) {
  return PREFIX + "Synchronizing files\n" + v + " files to synchronize\n" + PREFIX + "CountEnd\n" +
         PREFIX + "upload \"./" + v + "\"\n" + v + "\n" + PREFIX + v + "\n" + PREFIX +
         "download \"./" + v + "\"\n" + "error: cannot write \"./" + v +
         "\": No space left on device\n" + v + "\n";
}

void Set_Age(const std::string& path, int seconds_ago) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds_ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_P(Hostile, RunLogAndSettings) {
  const std::string dir = sbx.User_Dir(user);
  const std::string log = Hostile_Log(value);
  Sandbox::Write_File(dir + "/grivelog.1", log);
  Set_Age(dir + "/grivelog.1", 300);
  Sandbox::Write_File(dir + "/grivelog", log);
  Set_Age(dir + "/grivelog", 200);
  // A log whose own name holds the value is the newest.
  if (Is_File_Name("grivelog" + value)) Sandbox::Write_File(dir + "/grivelog" + value, log);
  // The partial file that the log names, where it can exist.
  if (Is_File_Name(value)) Sandbox::Write_File(sbx.Volume() + full_folder + "/" + value, "part");
  // A process whose line reads "grivewrap.sh <user>": a run seems active.
  Sandbox::Make_Dirs(sbx.Path("fake"));
  const std::string fake = sbx.Path("fake/grivewrap.sh");
  Sandbox::Write_File(fake, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  chmod(fake.c_str(), 0755);
  Freeze();

  struct T_STORED_ {
    std::string folder, sync;
  };
  const std::vector<T_STORED_> stored = {
      {full_folder, "upload"}, {value, value}, {"/Public/" + value, value}};
  for (const T_STORED_& s : stored) {
    SCOPED_TRACE(s.folder.substr(0, 60));
    Put_Setting(sbx, user, "paused", "No");
    Put_Setting(sbx, user, "folder", s.folder);
    Put_Setting(sbx, user, "sync", s.sync);
    const std::string settings = Settings_Text();
    // Idle: the newest log; then with a run seemingly active.
    Expect_Reply(sbx.Cgi("act=status", user), "status, idle");
    Expect_Reply(sbx.Cgi("act=history", user), "history, idle");
    Expect_Reply(sbx.Cgi("act=log", user), "log");
    sbx.Run({"/bin/sh", "-c", "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", fake, user});
    ASSERT_TRUE(Sandbox::Wait_For([&] { return Process_List().find(fake) != std::string::npos; }));
    Expect_Reply(sbx.Cgi("act=status", user), "status, run active");
    Expect_Reply(sbx.Cgi("act=history", user), "history, run active");
    for (const T_PROCESS_& p : sbx.Processes()) {
      if (p.args.find(fake) != std::string::npos) kill(p.pid, SIGKILL);
    }
    EXPECT_EQ(Settings_Text(), settings) << "the status report wrote the settings";

    // The recorder, with no free space and then with plenty.
    for (const char* avail : {"0", "1000000000000"}) {
      inputs++;
      T_RUN_RESULT_ r =
          sbx.Run({sbx.Bin() + "vellora-errcheck", user}, {{"VELLORA_TEST_AVAIL_BYTES", avail}});
      EXPECT_EQ(r.status, std::string(avail) == "0" ? 255 : 0);
      EXPECT_EQ(r.out, "");
      // The hostile values survive the recorder's rewrite of the file.
      std::string cut = s.folder.substr(0, s.folder.find('\0'));
      // (A reader's buffer may hold less than a long value.)
      std::string got = Setting(sbx, user, "folder");
      EXPECT_TRUE(cut.compare(0, got.size(), got) == 0 && (got == cut || got.size() >= 4095))
          << got.size() << " of " << cut.size();
      // Short of space the partial file goes and the user is paused; with
      // room again the error is cleared.
      EXPECT_EQ(Setting(sbx, user, "error"), std::string(avail) == "0" ? "5" : "0");
    }
    Expect_Reply(sbx.Cgi("act=status", user), "status after the recorder");
  }
}

// ---- Command lines -----------------------------------------------------------------

TEST_P(Hostile, CommandLines) {
  // An argument cannot carry a NUL: the program gets the value up to it.
  const std::string arg = value.substr(0, value.find('\0'));
  const std::string named = arg + "_u" + tag;
  const bool has_entry = Is_File_Name(named);
  if (has_entry) {
    // An entry of the app etc directory by that name: a user whose sync
    // folder and mode hold the value too.
    std::string folder = Is_File_Name(arg + "_s") ? Sync_Folder(arg + "_s") : "/Public/" + arg;
    Sandbox::Make_Dirs(sbx.User_Dir(named));
    Put_Setting(sbx, named, "paused", "No");
    Put_Setting(sbx, named, "folder", folder);
    Put_Setting(sbx, named, "sync", arg);
    Sandbox::Write_File(sbx.User_Dir(named) + "/grivelog", Hostile_Log(arg));
    Sandbox::Write_File(sbx.User_Dir(named) + "/.grive", "acct\n");
  }
  Sandbox::Write_File(sbx.User_Dir(user) + "/grivelog", Hostile_Log(arg));
  Freeze();

  auto run = [&](std::vector<std::string> argv) {
    inputs++;
    return sbx.Run(argv, {{"VELLORA_TEST_AVAIL_BYTES", "0"}});
  };
  const std::string errcheck = sbx.Bin() + "vellora-errcheck";
  const std::string service = sbx.Bin() + "vellora-service";

  for (const std::string& name : {arg, named}) {
    T_RUN_RESULT_ r = run({errcheck, name, arg});
    EXPECT_TRUE(r.out.empty() || r.out == ERRCHECK_5006) << r.out.substr(0, 200);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
  }
  if (has_entry && Is_Usable_User(named)) {
    // Its log holds an error line: recorded, with the user paused.
    EXPECT_EQ(Setting(sbx, named, "paused"), "Yes");
    Put_Setting(sbx, named, "paused", "No");
  }
  // The recorder ignores arguments after the user name.
  T_RUN_RESULT_ r = run({errcheck, user, arg});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Setting(sbx, user, "error"), "5");

  r = run({service, arg});
  EXPECT_EQ(r.out, USAGE);
  EXPECT_EQ(r.status, 255);
  for (const char* command : {"start", "stop"}) {
    r = run({service, command, arg});
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.status, 0) << command;
  }
  // After the stop no entry of the schedule is left.
  EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()).find("# app@vellora"), std::string::npos);
  // A run that starts while the folder is removed may write into it.
  ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  r = run({service, "deluser", named, arg});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()).size(), Sandbox::List_Tree(sbx.User_Dir(user)).size() + 1)
      << "deluser removed more than its one entry";
  if (has_entry) {
    EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(named)));
  }
}

std::string Value_Name(const ::testing::TestParamInfo<size_t>& info) {
  return VALUES[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Values, Hostile, ::testing::Range<size_t>(0, VALUE_COUNT), Value_Name);

// ---- A run log that is no regular file ------------------------------------------

// Anyone may write into a user config folder (it is rwx for all), so the
// newest "log" may be a FIFO that nobody writes: reading it must not hold
// the request forever.
TEST(HostileRunLog, FifoOrFolderInPlaceOfTheNewestLog) {
  Sandbox sbx;
  const std::string tag = sbx.Root().substr(sbx.Root().size() - 6);
  const std::string user = "fifo" + tag;
  Make_User(sbx, user, {{"paused", "No"}, {"folder", Make_Sync_Folder(sbx, "f" + tag)}});
  Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "acct\n");
  for (const char* kind : {"fifo", "folder"}) {
    SCOPED_TRACE(kind);
    const std::string log = sbx.User_Dir(user) + "/grivelog";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    } else {
      Sandbox::Make_Dirs(log);
    }
    // timeout(1) ends a request that hangs: status 124.
    T_RUN_RESULT_ r = sbx.Run({"/usr/bin/timeout", "20", sbx.Bin() + "vellora-cgi"},
                              {{"QUERY_STRING", "act=status"}, {"REMOTE_USER", user}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Is_Well_Formed_Reply(r.out));
    EXPECT_NE(r.out.find("\"status\": \"error\", \"err_msg\": 5009 }"), std::string::npos) << r.out;
    r = sbx.Run({"/usr/bin/timeout", "20", sbx.Bin() + "vellora-errcheck", user});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    sbx.Run({"/bin/rm", "-rf", log});
  }
}

}  // namespace
