// The status report of the installed vellora-cgi, compared as whole replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_actions_support.h"
#include "platform.h"
#include "sandbox.h"

namespace {

// Run-log lines as the engine writes them: a message after 21 characters.
const std::string PREFIX = "2024-05-01 10:00:00  ";
std::string Logged(const std::string& message) { return PREFIX + message + "\n"; }
const std::string SYNCING = Logged("Synchronizing files");
const std::string COUNT_END = Logged("CountEnd");
const std::string FINISHED_AT_OFFSET = Logged("Finished!");
const std::string FINISHED_AT_START = "Finished!\n";

// User names unique to this process, none the start of another: the running
// test looks for "grivewrap.sh <user>" in the process list of the machine.
std::string New_User_Name(const std::string& tail = "") {
  static int n = 0;
  return "st" + std::to_string(getpid()) + "x" + std::to_string(++n) + "y" + tail;
}

// The expected reply object, member by member. String values are given as
// they stand in JSON.
class Expected {
 public:
  Expected& Bool(const std::string& key, bool value) { return Add(key, value ? "true" : "false"); }
  Expected& Str(const std::string& key, const std::string& json) {
    return Add(key, "\"" + json + "\"");
  }
  Expected& Int(const std::string& key, int value) { return Add(key, std::to_string(value)); }
  Expected& Error(int code) { return Str("status", "error").Int("err_msg", code); }
  std::string Reply() const { return JSON_HEADER + "{" + m_members + " }"; }

 private:
  Expected& Add(const std::string& key, const std::string& raw) {
    m_members += (m_members.empty() ? " \"" : ", \"") + key + "\": " + raw;
    return *this;
  }
  std::string m_members;
};

std::string Address_Encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

// The authorization address for this build's settings.
std::string Url(const std::string& user) {
  const std::string api = std::string("https://") + VELLORA_API_HOST;
  std::string url = std::string(VELLORA_AUTH_SCHEME) + "://" + VELLORA_AUTH_HOST +
                    "/o/oauth2/auth?scope=";
  for (const char* scope : {"/auth/userinfo.email", "/auth/userinfo.profile", "/auth/drive"}) {
    url += Address_Encoded(api + scope) + "+";
  }
  return url + "&redirect_uri=" + Address_Encoded(VELLORA_REDIRECT_URI) +
         "&response_type=code&client_id=" + VELLORA_CLIENT_ID +
         "&access_type=offline&approval_prompt=force&state=name%3D" + user;
}

Expected Unlinked(const std::string& user) {
  return Expected().Bool("success", true).Bool("r55", false).Str("token", "").Str("url", Url(user));
}

// The head of an unlinked user's report: the settings as stored.
Expected Head(const std::string& user, bool paused, const std::string& folder,
              const std::string& sync) {
  return Unlinked(user).Bool("paused", paused).Str("folder", folder).Str("sync", sync);
}

// The whole report of an unlinked user with no usable folder stored.
std::string No_Folder(const std::string& user, bool paused) {
  return Head(user, paused, "", "").Bool("last_exec", false).Error(5611).Reply();
}

// A status request that must leave the app etc directory as it found it.
T_RUN_RESULT_ Status(const Sandbox& sbx, const std::string& user) {
  std::vector<std::string> before = Sandbox::List_Tree(sbx.Etc());
  T_RUN_RESULT_ r = sbx.Cgi("act=status", user);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), before) << "the status report wrote something";
  return r;
}

// A fixed clock for the logs, so that "last_time" is known in advance.
constexpr time_t LOG_TIME = 1767225600;  // 2026-01-01 00:00:00 UTC

// Sets the entry's own modification time (a link's, not its target's).
void Set_Time(const std::string& path, time_t sec, long nsec = 0) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = sec;
  times[0].tv_nsec = times[1].tv_nsec = nsec;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Set_Age(const std::string& path, int seconds_ago) { Set_Time(path, LOG_TIME - seconds_ago); }

// Run logs, newest first.
void Write_Logs(const Sandbox& sbx, const std::string& user,
                const std::vector<std::pair<std::string, std::string>>& logs) {
  for (size_t i = 0; i < logs.size(); ++i) {
    std::string path = sbx.User_Dir(user) + "/" + logs[i].first;
    Sandbox::Write_File(path, logs[i].second);
    Set_Age(path, 100 * (int)i);
  }
}

// Read from /proc, as the running test does: the same with every userland.
bool Run_Is_Listed(const Sandbox& sbx, const std::string& user) {
  for (const T_PROCESS_& p : sbx.Processes()) {
    if (p.args.find("grivewrap.sh " + user) != std::string::npos) return true;
  }
  return false;
}

// A process whose process-list line holds "grivewrap.sh <user>": the user's
// run is active while it lives. The sandbox ends it.
void Start_Run(const Sandbox& sbx, const std::string& user) {
  // A run is known by the app's own wrapper path: a shell whose $0 is it.
  sbx.Run({"/bin/sh", "-c",
           "/bin/sh -c 'while :; do sleep 1; done' \"$0\" \"$1\" </dev/null >/dev/null 2>&1 &",
           sbx.Bin() + "grivewrap.sh", user});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Run_Is_Listed(sbx, user); }));
}

void Link(const Sandbox& sbx, const std::string& user, const std::string& engine_script) {
  Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "account\n");
  if (!engine_script.empty()) Replace_Program(sbx, "grive", engine_script);
}

// ---- A new user ----------------------------------------------------------------

TEST(Status, NewUserGetsFolderDefaultSettingsAndTheAddress) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  T_RUN_RESULT_ r = sbx.Cgi("act=status", user);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, No_Folder(user, true));
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), (std::vector<std::string>{user, user + "/.config"}));
  EXPECT_EQ(Mode_Of(sbx.User_Dir(user)), 0700);

  // The new settings hold "paused" and an empty "folder", nothing else.
  T_STR_SECT_NODE_* list = nullptr;
  ASSERT_GE(Read_Conf_File(Settings_Path(sbx, user).c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "user");
  EXPECT_EQ(list->next, nullptr);
  std::vector<std::string> pairs;
  for (T_STR_PAIR_NODE_* p = list->pairs; p != nullptr; p = p->next) {
    pairs.push_back(std::string(p->key) + "=" + p->value);
  }
  Release_Sect_List(list);
  EXPECT_EQ(pairs, (std::vector<std::string>{"paused=Yes", "folder="}));

  // The next request finds them and writes nothing more.
  EXPECT_EQ(Status(sbx, user).out, r.out);
}

TEST(Status, UrlHoldsTheUserNameAsItIsWritten) {
  Sandbox sbx;
  const std::string user = New_User_Name("%41&b=c%3D'q'");
  EXPECT_EQ(sbx.Cgi("act=status", user).out, No_Folder(user, true));
}

TEST(Status, UrlOfTheDefaultSettings) {
  if (std::string(VELLORA_AUTH_SCHEME) + VELLORA_AUTH_HOST + VELLORA_API_HOST + VELLORA_CLIENT_ID +
          VELLORA_REDIRECT_URI !=
      "httpsaccounts.example.comwww.example.comvellora-example-clienturn:ietf:wg:oauth:2.0:oob") {
    GTEST_SKIP() << "this build sets its own authorization address";
  }
  EXPECT_EQ(Url("a%b&c"),
            "https://accounts.example.com/o/oauth2/auth?scope="
            "https%3A%2F%2Fwww.example.com%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fwww.example.com%2Fauth%2Fuserinfo.profile+"
            "https%3A%2F%2Fwww.example.com%2Fauth%2Fdrive+"
            "&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&response_type=code"
            "&client_id=vellora-example-client&access_type=offline&approval_prompt=force"
            "&state=name%3Da%b&c");
}

// ---- Files that are not files ------------------------------------------------------

TEST(Status, SettingsOrAuthorizationThatIsNoFileGivesTheResultErrorAlone) {
  const std::string reply =
      JSON_HEADER +
      "{ \"success\": false, \"error_code\": 5401, \"error_msg\": \"Is_Regular_File failed. (-1)\" }\n";
  {
    Sandbox sbx;
    const std::string user = New_User_Name();
    Sandbox::Make_Dirs(sbx.User_Dir(user) + "/.config");
    EXPECT_EQ(Status(sbx, user).out, reply);
  }
  {
    Sandbox sbx;
    const std::string user = New_User_Name();
    Make_User(sbx, user);
    Sandbox::Make_Dirs(sbx.User_Dir(user) + "/.grive");
    EXPECT_NE(Status(sbx, user).out.find("\"token\": \"\", \"url\""), std::string::npos)
        << "an authorization that is no regular file is no link to an account";
  }
}

// ---- The linked account ------------------------------------------------------------

TEST(Status, FailedAccountQueryGives5601WithoutQuota) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  // Paused after a full disk: the failed query still decides first.
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}, {"error", "5"}});
  const Expected expected = Expected()
                                .Bool("success", true)
                                .Bool("r55", false)
                                .Str("token", "false")
                                .Bool("paused", true)
                                .Str("folder", "/Public")
                                .Str("sync", "")
                                .Bool("last_exec", false)
                                .Error(5601);
  for (std::string engine : {"printf 'n\\n1\\n2\\n3\\n4\\n'; exit 3\n", "kill -TERM $$\n",
                                    "printf 'n\\n'; exec cat /dev/zero\n"}) {
    Link(sbx, user, engine);
    EXPECT_EQ(Status(sbx, user).out, expected.Reply()) << engine;
  }
  unlink((sbx.Bin() + "grive").c_str());
  EXPECT_EQ(Status(sbx, user).out, expected.Reply()) << "no engine at all";
}

TEST(Status, UnusableFolderGives5611BeforeEverything) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user);
  Link(sbx, user, "exit 1\n");
  for (std::string folder : {"", "/NoShare", "/Public/missing", "Public", "/Public/../Public"}) {
    Make_User(sbx, user, {{"paused", "No"}, {"folder", folder}});
    EXPECT_EQ(Status(sbx, user).out, Expected()
                                         .Bool("success", true)
                                         .Bool("r55", false)
                                         .Str("token", "false")
                                         .Bool("paused", false)
                                         .Str("folder", folder)
                                         .Str("sync", "")
                                         .Bool("last_exec", false)
                                         .Error(5611)
                                         .Reply())
        << folder;
  }
}

TEST(Status, WorkingAccountShowsItsQuotaTextsUnchanged) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}, {"sync", "sync"}});
  Sandbox::Write_File(sbx.User_Dir(user) + "/r55", "");
  // The engine runs in the user config folder: it names it as the account.
  Link(sbx, user, "pwd; printf '16106127360\\n50%% used\\ntab\\there\\n5\\n'\n");
  EXPECT_EQ(Status(sbx, user).out, Expected()
                                       .Bool("success", true)
                                       .Bool("r55", true)
                                       .Str("token", "true")
                                       .Str("name", sbx.User_Dir(user))
                                       .Str("total", "16106127360")
                                       .Str("used", "50% used")
                                       .Str("used_aggr", "tab\\there")
                                       .Str("used_trash", "5")
                                       .Bool("paused", true)
                                       .Str("folder", "/Public")
                                       .Str("sync", "sync")
                                       .Bool("last_exec", false)
                                       .Str("status", "stop")
                                       .Reply());
}

TEST(Status, TheStandInEngineReportsTheLinkedAccount) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}, {"error", "0"}});
  Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "alice\n");
  EXPECT_EQ(Status(sbx, user).out, Expected()
                                       .Bool("success", true)
                                       .Bool("r55", false)
                                       .Str("token", "true")
                                       .Str("name", "alice")
                                       .Str("total", "16106127360")
                                       .Str("used", "0")
                                       .Str("used_aggr", "0")
                                       .Str("used_trash", "0")
                                       .Bool("paused", true)
                                       .Str("folder", "/Public")
                                       .Str("sync", "")
                                       .Bool("last_exec", false)
                                       .Str("status", "stop")
                                       .Reply());
}

// The account query's answer is kept for a minute, for the one ".grive" that
// it was given for, in the app's own folder; a failed query is never kept.
TEST(Status, AccountAnswerIsKeptForOneAuthorizationFileAndOneMinute) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}});
  const std::string auth = sbx.User_Dir(user) + "/.grive";
  const std::string counter = sbx.Path("queries");
  // Each query is counted; its answer names the query, so a kept answer
  // shows as an older number. A file "fail" makes the next query fail.
  Link(sbx, user,
       "echo >>\"$VELLORA_ROOT/queries\"\n"
       "if [ -e \"$VELLORA_ROOT/fail\" ]; then rm -f \"$VELLORA_ROOT/fail\"; exit 1; fi\n"
       "n=$(wc -l <\"$VELLORA_ROOT/queries\" | tr -d ' ')\n"
       "printf 'q%s\\n1\\n2\\n3\\n4\\n' \"$n\"\n");
  auto queries = [&] {
    std::string lines = Sandbox::Read_File(counter);
    return (int)std::count(lines.begin(), lines.end(), '\n');
  };
  auto name = [&] {
    std::string out = Status(sbx, user).out;
    size_t at = out.find("\"name\": \"");
    if (at == std::string::npos) return std::string("none");
    return out.substr(at + 9, out.find('"', at + 9) - at - 9);
  };
  EXPECT_EQ(name(), "q1");
  EXPECT_EQ(name(), "q1") << "answered again from the kept answer";
  EXPECT_EQ(queries(), 1);

  // Every change of the file is a new account as far as the answer goes.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"rewritten in place", [&] { Sandbox::Write_File(auth, "account\n"); }},
      {"replaced by another file", [&] {
         Sandbox::Write_File(auth + ".new", "account\n");
         ASSERT_EQ(rename((auth + ".new").c_str(), auth.c_str()), 0);
       }},
      {"unlinked and linked anew", [&] {
         ASSERT_EQ(unlink(auth.c_str()), 0);
         Sandbox::Write_File(auth, "account\n");
       }},
  };
  int expected = 1;
  for (const auto& change : changes) {
    change.second();
    ++expected;
    EXPECT_EQ(name(), "q" + std::to_string(expected)) << change.first;
    EXPECT_EQ(queries(), expected) << change.first;
  }
  // Given a second name, it may be another's file: no authorization at all,
  // and the engine is not asked; with one name again it is asked anew.
  ASSERT_EQ(link(auth.c_str(), sbx.Path("second").c_str()), 0);
  EXPECT_EQ(name(), "none");
  EXPECT_EQ(queries(), expected);
  ASSERT_EQ(unlink(sbx.Path("second").c_str()), 0);
  ++expected;
  EXPECT_EQ(name(), "q" + std::to_string(expected));
  EXPECT_EQ(queries(), expected);

  // A failed query answers "false" and is not kept: the next request asks.
  Sandbox::Write_File(auth, "account\n");
  Sandbox::Write_File(sbx.Path("fail"), "");
  EXPECT_EQ(name(), "none");
  EXPECT_EQ(name(), "q" + std::to_string(expected + 2));
  EXPECT_EQ(queries(), expected + 2);

  // An answer older than a minute is asked for again. The kept answers are
  // the app's alone: root's folder, 0700, nothing of them in the user's.
  const std::string app_var = sbx.Root() + "/usr/local/Quessel/vellora/var";
  const std::string kept = app_var + "/accounts/" + user;
  EXPECT_EQ(Mode_Of(app_var), 0700);
  EXPECT_EQ(Mode_Of(app_var + "/accounts"), 0700);
  EXPECT_EQ(Mode_Of(kept), 0600);
  std::string text = Sandbox::Read_File(kept);
  size_t eol = text.find('\n');
  size_t blank = text.rfind(' ', eol);
  ASSERT_NE(blank, std::string::npos);
  long long stored = std::stoll(text.substr(blank + 1, eol - blank - 1));
  Sandbox::Write_File(kept,
                      text.substr(0, blank + 1) + std::to_string(stored - 61) + text.substr(eol));
  EXPECT_EQ(name(), "q" + std::to_string(expected + 3));
}

// Five lines of at most 4094 characters, each losing its last character: a
// longer line comes in pieces, and a last line without its line feed loses
// a character of its own.
TEST(Status, EngineOutputOfAnyShapeGivesAWellFormedReply) {
  struct T_CASE_ {
    std::string engine;
    std::vector<std::string> lines;
  };
  const std::string x4093(4093, 'x');
  const std::vector<T_CASE_> cases = {
      {"printf 'a\\nb\\n'", {"a", "b", "", "", ""}},
      {"printf 'a\\nb\\nc\\nd\\ne\\nf\\ng\\n'", {"a", "b", "c", "d", "e"}},
      {"printf 'a\\nb\\nc\\nd\\neee'", {"a", "b", "c", "d", "ee"}},
      {"", {"", "", "", "", ""}},
      {"head -c 4093 /dev/zero | tr '\\0' x; printf '\\nb\\nc\\nd\\ne\\n'",
       {x4093, "b", "c", "d", "e"}},
      {"head -c 5000 /dev/zero | tr '\\0' x; printf '\\nb\\nc\\nd\\ne\\n'",
       {std::string(4093, 'x'), std::string(906, 'x'), "b", "c", "d"}},
      {"printf '\\377\\376x\\n\\342\\202\\254\\n\"q\"\\n\\\\\\n\\001\\n'",
       {"\\u00ff\\u00fex", "\xe2\x82\xac", "\\\"q\\\"", "\\\\", "\\u0001"}},
  };
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}});
  for (const T_CASE_& c : cases) {
    Link(sbx, user, c.engine + "\n");
    EXPECT_EQ(Status(sbx, user).out, Expected()
                                         .Bool("success", true)
                                         .Bool("r55", false)
                                         .Str("token", "true")
                                         .Str("name", c.lines[0])
                                         .Str("total", c.lines[1])
                                         .Str("used", c.lines[2])
                                         .Str("used_aggr", c.lines[3])
                                         .Str("used_trash", c.lines[4])
                                         .Bool("paused", true)
                                         .Str("folder", "/Public")
                                         .Str("sync", "")
                                         .Bool("last_exec", false)
                                         .Str("status", "stop")
                                         .Reply())
        << c.engine;
  }
}

// ---- Paused ------------------------------------------------------------------------

TEST(Status, PausedUserShowsTheRecordedError) {
  struct T_CASE_ {
    std::string error;
    std::string tail;  // the members after "last_exec"
  };
  const std::vector<T_CASE_> cases = {
      {"0", ", \"status\": \"stop\""},
      {"", ", \"status\": \"stop\""},
      {"5", ", \"status\": \"error\", \"err_msg\": 5616"},
      {"-1", ", \"status\": \"error\", \"err_msg\": 5039"},
      {"7", ""},
  };
  Sandbox sbx;
  const std::string user = New_User_Name();
  for (const T_CASE_& c : cases) {
    Make_User(sbx, user, {{"paused", "Yes"}, {"folder", "/Public"}, {"error", c.error}});
    std::string head = Head(user, true, "/Public", "").Bool("last_exec", false).Reply();
    head.resize(head.size() - 2);  // without " }"
    EXPECT_EQ(Status(sbx, user).out, head + c.tail + " }") << "error " << c.error;
  }
}

// ---- Unpaused: a run under way, or the last pass --------------------------------------

Expected Running_Head(const std::string& user, bool last_exec) {
  return Head(user, false, "/Public", "upload").Bool("last_exec", last_exec);
}

TEST(Status, ActiveRunShowsItsProgress) {
  struct T_CASE_ {
    const char* what;
    std::vector<std::pair<std::string, std::string>> logs;  // newest first
    bool last_exec;
    int file_sum;
    int file_sync_end;
  };
  const std::string pass_start = Logged("Reading local directories") + SYNCING;
  const std::string finished_earlier = pass_start + "0 files\n" + COUNT_END + FINISHED_AT_OFFSET +
                                       FINISHED_AT_START;
  const std::vector<T_CASE_> cases = {
      {"no count yet, only log", {{"grivelog", pass_start}}, false, -1, 0},
      {"no count yet", {{"grivelog", pass_start}, {"grivelog.1", finished_earlier}}, true, -1, 0},
      {"count of 0",
       {{"grivelog", pass_start + COUNT_END + Logged("a") + Logged("b")},
        {"grivelog.1", pass_start}},
       false, 0, 2},
      {"two of three done",
       {{"grivelog", pass_start + "3 files\n" + COUNT_END + Logged("a") + Logged("b") +
                         Logged("c")},
        {"grivelog.1", FINISHED_AT_START}},
       true, 3, 2},
      // "last_exec" looks at the run before: the newest is still written.
      {"newest already finished",
       {{"grivelog", finished_earlier}, {"grivelog.1", pass_start}},
       false, 0, 0},
  };
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "No"}, {"folder", "/Public"}, {"sync", "upload"}});
  Start_Run(sbx, user);
  for (const T_CASE_& c : cases) {
    Write_Logs(sbx, user, c.logs);
    Expected expected = Running_Head(user, c.last_exec)
                            .Str("status", "sync")
                            .Int("file_sum", c.file_sum)
                            .Int("file_sync_end", c.file_sync_end);
    // The last ended pass wrote the second newest log.
    if (c.logs.size() > 1) expected.Int("last_time", LOG_TIME - 100);
    EXPECT_EQ(Status(sbx, user).out, expected.Reply()) << c.what;
    for (const auto& log : c.logs) unlink((sbx.User_Dir(user) + "/" + log.first).c_str());
  }
}

TEST(Status, IdleUserShowsWhetherTheLastPassFinished) {
  struct T_CASE_ {
    const char* what;
    std::vector<std::pair<std::string, std::string>> logs;  // newest first
    bool last_exec;
    bool finished;
  };
  const std::string counted = SYNCING + "1 files\n" + COUNT_END + Logged("a");
  const std::string both = counted + FINISHED_AT_OFFSET + FINISHED_AT_START;
  const std::vector<T_CASE_> cases = {
      {"finished, as the engine writes it", {{"grivelog", both}, {"grivelog.1", counted}},
       true, true},
      {"message at the offset only", {{"grivelog", counted + FINISHED_AT_OFFSET}}, false, true},
      {"at the line start only", {{"grivelog", counted + FINISHED_AT_START}}, true, false},
      {"cut short", {{"grivelog", counted}, {"grivelog.1", both}}, false, false},
      {"no log", {}, false, false},
      // A newest name holding a line feed names no other log.
      {"line feed in the newest name", {{"grivelog\nx", counted}, {"grivelog", both}}, false,
       false},
      {"shell words in the newest name",
       {{"grivelog$(touch pwned);'`touch pwned`", both}, {"grivelog", counted}}, true, true},
      {"long lines", {{"grivelog", counted + FINISHED_AT_OFFSET + "Finishe" +
                                       std::string(200000, 'd') + "\nFinished!" +
                                       std::string(60000, 'e')}},
       true, true},
      // Whether the pass finished is read from the log's last 64 KiB only;
      // the progress from its start.
      {"finished line beginning before the last 64 KiB",
       {{"grivelog", counted + FINISHED_AT_OFFSET + "Finished!" + std::string(70000, 'e')}}, false,
       true},
      {"NUL bytes and invalid UTF-8",
       {{"grivelog", std::string("\0\xff\xfe", 3) + "\n" + counted +
                         std::string("\0\xc3\x28\x80 x 0123456789 abc", 21) + "Finished!\n" +
                         FINISHED_AT_START}},
       true, true},
  };
  Sandbox sbx;
  const std::string user = New_User_Name();
  Make_User(sbx, user, {{"paused", "No"}, {"folder", "/Public"}, {"sync", "upload"}});
  for (const T_CASE_& c : cases) {
    Write_Logs(sbx, user, c.logs);
    Expected expected = Running_Head(user, c.last_exec);
    if (c.finished) {
      expected.Str("status", "idle");
    } else {
      expected.Error(5009);
    }
    if (!c.logs.empty()) expected.Int("last_time", LOG_TIME);
    EXPECT_EQ(Status(sbx, user).out, expected.Reply()) << c.what;
    for (const auto& log : c.logs) unlink((sbx.User_Dir(user) + "/" + log.first).c_str());
  }
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("pwned")));
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(user) + "/pwned"));
}

// ---- The appliance's own time to answer ------------------------------------------

// Asked for, the report ends with the milliseconds it took; not asked for,
// the reply is the report alone.
TEST(Status, TimingAddsTheAnswerTimeLastWhenAsked) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  const std::string plain = sbx.Cgi("act=status", user).out;
  for (const char* asked : {"act=status&timing=0", "act=status&timing=nonsense"}) {
    EXPECT_EQ(sbx.Cgi(asked, user).out, plain) << asked;
  }
  T_RUN_RESULT_ r = sbx.Cgi("act=status&timing=1", user);
  EXPECT_EQ(r.status, 0);
  const std::string body = plain.substr(0, plain.size() - 2);  // without " }"
  ASSERT_EQ(r.out.compare(0, body.size(), body), 0) << r.out;
  const std::string tail = r.out.substr(body.size());
  int ms = -1;
  char end[4] = "";
  ASSERT_EQ(sscanf(tail.c_str(), ", \"answer_ms\": %d%3s", &ms, end), 2) << tail;
  EXPECT_STREQ(end, "}");
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 60000);
}

// ---- The last pass: when it ended and what went wrong ---------------------------

TEST(Status, LastTimeAndLastErrorOfTheLastPass) {
  struct T_CASE_ {
    const char* what;
    std::string paused;
    std::string error;
    bool running;
    std::vector<std::pair<std::string, std::string>> logs;  // newest first
    std::string tail;  // the members from "last_exec" on
  };
  const std::string counted = SYNCING + "1 files\n" + COUNT_END + Logged("a");
  const std::string finished = counted + FINISHED_AT_OFFSET + FINISHED_AT_START;
  const std::string disk_full = "error: cannot write \"./x\": No space left on device\n";
  // 300 characters, 295 of them of two bytes: the cut falls between two
  // characters, not between two bytes.
  std::string long_error = "error";
  for (int i = 0; i < 295; ++i) long_error += "\xc3\xa9";
  const std::string t = std::to_string(LOG_TIME);
  const std::string t1 = std::to_string(LOG_TIME - 100);
  const std::vector<T_CASE_> cases = {
      {"failed pass", "Yes", "-1", false,
       {{"grivelog", counted + " error: not at the start\nError: other case\n" +
                         "error: cannot enter the sync folder /v/x\nerror: a later one\n"},
        {"grivelog.1", "error: an older pass\n"}},
       "false, \"status\": \"error\", \"err_msg\": 5039, \"last_time\": " + t +
           ", \"last_error\": \"error: cannot enter the sync folder /v/x\""},
      {"disk full", "Yes", "5", false,
       {{"grivelog", counted + disk_full}},
       "false, \"status\": \"error\", \"err_msg\": 5616, \"last_time\": " + t +
           ", \"last_error\": \"error: cannot write \\\"./x\\\": No space left on device\""},
      {"pass cut short, error line last and without its line feed", "No", "", false,
       {{"grivelog", counted + "errors: quota exceeded"}},
       "false, \"status\": \"error\", \"err_msg\": 5009, \"last_time\": " + t +
           ", \"last_error\": \"errors: quota exceeded\""},
      {"failed pass without an error line", "Yes", "-1", false,
       {{"grivelog", counted}},
       "false, \"status\": \"error\", \"err_msg\": 5039, \"last_time\": " + t},
      {"finished pass: no error to show", "No", "", false,
       {{"grivelog", "error: retried\n" + finished}},
       "true, \"status\": \"idle\", \"last_time\": " + t},
      {"stopped: no error to show", "Yes", "0", false,
       {{"grivelog", "error: retried\n" + counted}},
       "false, \"status\": \"stop\", \"last_time\": " + t},
      {"no log at all", "Yes", "-1", false, {},
       "false, \"status\": \"error\", \"err_msg\": 5039"},
      {"long error line cut after 300 characters", "Yes", "-1", false,
       {{"grivelog", long_error + "\xc3\xa9xyz\n"}},
       "false, \"status\": \"error\", \"err_msg\": 5039, \"last_time\": " + t +
           ", \"last_error\": \"" + long_error + "\""},
      // While a pass runs, its own log is the newest; the failed one is before it.
      // Last: the pass goes on running to the end of the test.
      {"failed pass, a new one running", "Yes", "-1", true,
       {{"grivelog", counted + "error: the running pass\n"},
        {"grivelog.1", "error: the failed pass\n"}},
       "false, \"status\": \"error\", \"err_msg\": 5039, \"last_time\": " + t1 +
           ", \"last_error\": \"error: the failed pass\""},
  };
  Sandbox sbx;
  const std::string user = New_User_Name();
  for (const T_CASE_& c : cases) {
    if (c.running) Start_Run(sbx, user);
    Make_User(sbx, user, {{"paused", c.paused}, {"folder", "/Public"}, {"error", c.error}});
    Write_Logs(sbx, user, c.logs);
    std::string expected = Head(user, c.paused == "Yes", "/Public", "").Reply();
    expected.resize(expected.size() - 2);  // without " }"
    EXPECT_EQ(Status(sbx, user).out, expected + ", \"last_exec\": " + c.tail + " }") << c.what;
    for (const auto& log : c.logs) unlink((sbx.User_Dir(user) + "/" + log.first).c_str());
  }
}

// Which entry is the newest log: the order of ls -t, newest modification
// time first to the nanosecond, equal times by name. Whatever the newest
// entry is, nothing but a regular file is read under it.
class Newest_Log : public ::testing::Test {
 protected:
  void SetUp() override {
    Make_User(sbx, user, {{"paused", "No"}, {"folder", "/Public"}, {"sync", "upload"}});
  }
  std::string Path(const std::string& name) const { return sbx.User_Dir(user) + "/" + name; }
  void Log(const std::string& name, const std::string& content, long nsec = 0) {
    Sandbox::Write_File(Path(name), content);
    Set_Time(Path(name), LOG_TIME, nsec);
  }
  // The members from "last_exec" on of the status of the idle user.
  std::string Tail() const {
    std::string head = Running_Head(user, false).Reply();
    head.resize(head.size() - std::string(", \"last_exec\": false }").size());
    std::string out = Status(sbx, user).out;
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    return out.size() > head.size() ? out.substr(head.size()) : out;
  }

  Sandbox sbx;
  const std::string user = New_User_Name();
  const std::string finished = SYNCING + "0\n" + COUNT_END + FINISHED_AT_OFFSET + FINISHED_AT_START;
  const std::string cut_short = SYNCING + "error: lost\n";
  const std::string t = std::to_string(LOG_TIME);
  const std::string finished_tail = ", \"last_exec\": true, \"status\": \"idle\", \"last_time\": " + t + " }";
  const std::string nothing_read_tail =
      ", \"last_exec\": false, \"status\": \"error\", \"err_msg\": 5009 }";
};

TEST_F(Newest_Log, EqualTimesFallByNameAndNanosecondsCount) {
  Log("grivelog.b", cut_short);
  Log("grivelog.a", finished);
  EXPECT_EQ(Tail(), finished_tail);
  Log("grivelog.a", finished, 999999998);
  Log("grivelog.b", cut_short, 999999999);
  EXPECT_EQ(Tail(), ", \"last_exec\": false, \"status\": \"error\", \"err_msg\": 5009, "
                    "\"last_time\": " + t + ", \"last_error\": \"error: lost\" }");
}

TEST_F(Newest_Log, AFifoIsNeverReadNorWaitedOn) {
  Log("grivelog.1", finished);
  ASSERT_EQ(mkfifo(Path("grivelog.fifo").c_str(), 0666), 0);
  Set_Time(Path("grivelog.fifo"), LOG_TIME + 1);
  EXPECT_EQ(Tail(), nothing_read_tail);
  // Older than the log: the log is the newest and is read.
  Set_Time(Path("grivelog.fifo"), LOG_TIME - 1);
  EXPECT_EQ(Tail(), finished_tail);
  // Under the wrapper's newest name it is the newest whatever its time,
  // and still never read.
  ASSERT_EQ(rename(Path("grivelog.fifo").c_str(), Path("grivelog").c_str()), 0);
  EXPECT_EQ(Tail(), nothing_read_tail);
}

TEST_F(Newest_Log, ALinkNamedGrivelogIsNotFollowed) {
  Sandbox::Write_File(sbx.Path("elsewhere"), finished);
  Log("grivelog.1", finished);
  ASSERT_EQ(symlink(sbx.Path("elsewhere").c_str(), Path("grivelog").c_str()), 0);
  Set_Time(Path("grivelog"), LOG_TIME + 1);
  EXPECT_EQ(Tail(), nothing_read_tail);
  // A link to a log that would be read: still not read through the link.
  unlink(Path("grivelog").c_str());
  ASSERT_EQ(symlink("grivelog.1", Path("grivelog").c_str()), 0);
  Set_Time(Path("grivelog"), LOG_TIME + 1);
  EXPECT_EQ(Tail(), nothing_read_tail);
}

// An unreadable newest log hides the older ones and shows no lines, but its
// time is known. Root reads every file: the request then runs without the
// capabilities that let it.
TEST_F(Newest_Log, AnUnreadableNewestShowsOnlyItsTime) {
  Log("grivelog.1", finished);
  Log("grivelog", finished + "error: hidden\n", 5);
  ASSERT_EQ(chmod(Path("grivelog").c_str(), 0), 0);
  std::vector<std::string> argv = {sbx.Bin() + "vellora-cgi"};
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--inh-caps=-all",
                               "--bounding-set=-dac_override,-dac_read_search", "--"});
  }
  T_RUN_RESULT_ r = sbx.Run(argv, {{"QUERY_STRING", "act=status"},
                                   {"REQUEST_METHOD", "GET"},
                                   {"GATEWAY_INTERFACE", "CGI/1.1"},
                                   {"REMOTE_USER", user}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Running_Head(user, false).Error(5009).Int("last_time", LOG_TIME).Reply());
}

// ---- Bad settings ------------------------------------------------------------------

TEST(Status, GarbageSettingsReadAsDefaults) {
  Sandbox sbx;
  const std::string user = New_User_Name();
  Sandbox::Make_Dirs(sbx.User_Dir(user));
  const std::string garbage = std::string("\0\xff\xfe[[user\n=\"\n\"\"\"\n", 17) +
                              std::string(70000, 'k') + "\npaused\nfolder=\n[";
  Sandbox::Write_File(Settings_Path(sbx, user), garbage);
  EXPECT_EQ(Status(sbx, user).out, No_Folder(user, false));
  EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, user)), garbage);
}

}  // namespace

namespace {

// Settings an earlier version left open to every account: the status
// request brings the folder and its files to their modes, as the service
// would, and leaves a file with a second name and a link alone.
TEST(StatusSettles, AFolderLeftOpenByAnEarlierVersion) {
  Sandbox sbx;
  const std::string user = "settle";
  Make_User(sbx, user, {{"paused", "Yes"}, {"folder", ""}});
  const std::string dir = sbx.User_Dir(user);
  Sandbox::Write_File(dir + "/grivelog", "a run\n");
  const std::string outside = sbx.Root() + "/outside";
  Sandbox::Write_File(outside, "not the user's");
  ASSERT_EQ(0, chmod(outside.c_str(), 0644));
  ASSERT_EQ(0, link(outside.c_str(), (dir + "/hard").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (dir + "/soft").c_str()));
  ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  for (const char* f : {"/.config", "/grivelog"}) ASSERT_EQ(0, chmod((dir + f).c_str(), 0666));

  EXPECT_NE(sbx.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);

  EXPECT_EQ(Mode_Of(dir), 0700);
  EXPECT_EQ(Mode_Of(dir + "/.config"), 0600);
  EXPECT_EQ(Mode_Of(dir + "/grivelog"), 0600);
  EXPECT_EQ(Mode_Of(outside), 0644);
}

}  // namespace
