// A user's whole road through the endpoint with the stand-in engine and
// scripts, and every action fed hostile input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

// True while some process still carries the sandbox root in its
// environment: a background run, its engine or the run-error recorder.
bool Runs_Left(const Sandbox& sbx) {
  const std::string mark = "VELLORA_ROOT=" + sbx.Root();
  bool found = false;
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (atoi(e->d_name) <= 0) continue;
    std::string env = Sandbox::Read_File(std::string("/proc/") + e->d_name + "/environ");
    for (size_t at = env.find(mark); at != std::string::npos; at = env.find(mark, at + 1)) {
      size_t end = at + mark.size();
      if (end == env.size() || env[end] == '\0') found = true;
    }
  }
  closedir(d);
  return found;
}

// ", \"last_time\": T" for the time the user's latest run log was last
// written, which every report after a pass carries; "" while there is none.
std::string Last_Time(const Sandbox& sbx, const std::string& user) {
  struct stat st;
  if (stat((sbx.User_Dir(user) + "/grivelog").c_str(), &st) != 0) return "";
  return ", \"last_time\": " + std::to_string((long long)st.st_mtime);
}

// ---- The whole road ----------------------------------------------------------

// Runs are found and stopped by user name across the whole process table,
// whatever root they run under: a name of this test program's own keeps
// another copy of this test (another build tested beside this one) from
// stopping this one's pass.
const std::string FLOW_USER = "flora" + std::to_string(getpid());

TEST(FlowTest, StatusTokenFolderPauseResumeUnlink) {
  Sandbox sbx;
  // Slow enough that a status report sees the pass under way.
  sbx.Set_Env("VELLORA_GRIVE_DELAY", "1");
  // Empty files keep the quota figures fixed while they are uploaded.
  std::string folder =
      Make_Sync_Folder(sbx, "photos", {{"a.jpg", ""}, {"b.jpg", ""}, {"c.jpg", ""}});
  auto status = [&] { return sbx.Cgi("act=status", FLOW_USER).out; };

  // A new user: not linked, paused, no folder.
  std::string unlinked = status();
  std::string url = Member(unlinked, "url");
  ASSERT_NE(url.find("&state=name%3D" + FLOW_USER), std::string::npos) << unlinked;
  const std::string fresh = JSON_HEADER +
                            "{ \"success\": true, \"r55\": false, \"token\": \"\", \"url\": \"" +
                            url +
                            "\", \"paused\": true, \"folder\": \"\", \"sync\": \"\", "
                            "\"last_exec\": false, \"status\": \"error\", \"err_msg\": 5611 }";
  EXPECT_EQ(unlinked, fresh);

  EXPECT_EQ(sbx.Cgi(Query("token", {{"token", "vellora-" + FLOW_USER}, {"name", FLOW_USER},
                                    {"callback", "cb"}}),
                    FLOW_USER)
                .out,
            SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")");

  const std::string account =
      "{ \"success\": true, \"r55\": false, \"token\": \"true\", \"name\": \"" + FLOW_USER +
      "\", "
      "\"total\": \"16106127360\", \"used\": \"0\", \"used_aggr\": \"0\", \"used_trash\": \"0\", ";
  EXPECT_EQ(status(), JSON_HEADER + account +
                          "\"paused\": true, \"folder\": \"\", \"sync\": \"\", "
                          "\"last_exec\": false, \"status\": \"error\", \"err_msg\": 5611 }");

  EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", folder}, {"sync", "upload"}}), FLOW_USER).out,
            Json_Success());

  // While the pass runs: "sync" with the count of its three files.
  const std::string running = JSON_HEADER + account +
                              "\"paused\": false, \"folder\": \"/Public/photos\", "
                              "\"sync\": \"upload\", \"last_exec\": false, \"status\": \"sync\", "
                              "\"file_sum\": 3, \"file_sync_end\": ";
  std::string seen;
  ASSERT_TRUE(Sandbox::Wait_For(
      [&] {
        seen = status();
        return seen.find("\"file_sum\": 3") != std::string::npos;
      },
      20))
      << seen;
  std::vector<std::string> progress;
  for (int done = -1; done <= 3; ++done) progress.push_back(running + std::to_string(done) + " }");
  EXPECT_NE(std::find(progress.begin(), progress.end(), seen), progress.end()) << seen;
  // Which processes ran the pass, and the log it left: should the pass not
  // come to its end, they tell how far it came and whom to look for.
  std::string pass;
  for (const T_PROCESS_& p : sbx.Processes()) pass += std::to_string(p.pid) + " " + p.args + "\n";
  auto pass_report = [&] {
    return "\nthe pass ran as:\n" + pass + "its log:\n" +
           Sandbox::Read_File(sbx.User_Dir(FLOW_USER) + "/grivelog");
  };

  // Once it has ended: idle, and the last run finished.
  const std::string settings = "\"folder\": \"/Public/photos\", \"sync\": \"upload\", ";
  auto idle = [&] {
    return JSON_HEADER + account + "\"paused\": false, " + settings +
           "\"last_exec\": true, \"status\": \"idle\"" + Last_Time(sbx, FLOW_USER) + " }";
  };
  ASSERT_TRUE(Sandbox::Wait_For([&] { return (seen = status()) == idle(); }, 20))
      << seen << pass_report();
  EXPECT_TRUE(Sandbox::Exists(sbx.Path("cloud/" + FLOW_USER + "/c.jpg")));

  EXPECT_EQ(sbx.Cgi("act=paused&paused=true", FLOW_USER).out, Json_Success());
  EXPECT_EQ(status(), JSON_HEADER + account + "\"paused\": true, " + settings +
                          "\"last_exec\": true, \"status\": \"stop\"" +
                          Last_Time(sbx, FLOW_USER) + " }");
  EXPECT_TRUE(Schedule_Of(sbx, FLOW_USER).empty());

  EXPECT_EQ(sbx.Cgi("act=paused&paused=false", FLOW_USER).out, Json_Success());
  EXPECT_EQ(Schedule_Of(sbx, FLOW_USER),
            std::vector<std::string>{
                Schedule_Entry(sbx, FLOW_USER, sbx.Volume() + "/Public/photos", " -U")});
  // The resumed run has nothing left to send; let it end.
  ASSERT_TRUE(Sandbox::Wait_For([&] { return !Runs_Left(sbx); }, 20));
  EXPECT_EQ(Sandbox::Read_File(sbx.Path("su.log")), FLOW_USER + "\n" + FLOW_USER + "\n");

  EXPECT_EQ(sbx.Cgi("act=unlink", FLOW_USER).out, Json_Success());
  EXPECT_TRUE(Schedule_Of(sbx, FLOW_USER).empty());
  EXPECT_EQ(status(), fresh);
  // The files stay, here and in the account.
  EXPECT_EQ(Sandbox::List_Tree(sbx.Volume() + folder),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

// ---- Hostile input -------------------------------------------------------------

const char BAD_USER[] = "bella";

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every run has HOME at the root: "cd" leads there, so the canary needs
    // no "/" and the values serve as user names too.
    canary = sbx.Path("canary");
    const std::string touch = "cd;touch canary";
    values = {"'",
              "\"",
              "$(" + touch + ")",
              "`" + touch + "`",
              "; " + touch,
              "'; " + touch + "; '",
              "\"; " + touch + "; \"",
              "x\n" + touch + "\n",
              "%s%n%x%%",
              "%",
              "\\",
              "$HOME",
              std::string(5000, 'a'),
              std::string(5000, '\'')};
    Make_User(sbx, BAD_USER);
    Sandbox::Write_File(sbx.User_Dir(BAD_USER) + "/.grive", "bella\n");
    empty_folder = Make_Sync_Folder(sbx, "bella-empty");
    before = Tree();
  }

  // Everything beneath the root but what the actions may change: the user
  // config folders of the users in use, the schedule, the stand-in su's log,
  // the stand-in account's cloud folder, and what the app keeps for itself
  // beside bin/ and etc/ (the pass queue's tickets, kept account answers).
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    const std::string etc = "usr/local/Quessel/vellora/etc/";
    for (const std::string& path : Sandbox::List_Tree(sbx.Root())) {
      // The schedule's files: the crontab and what its scripts keep beside
      // it (a lock file).
      bool own = path.compare(0, 6, "cloud/") == 0 || path == "cloud" || path == "su.log" ||
                 (path.compare(0, 4, "etc/") == 0 && path.find("crontab") != std::string::npos) ||
                 path.compare(0, 31, "usr/local/Quessel/vellora/queue") == 0 ||
                 path.compare(0, 29, "usr/local/Quessel/vellora/var") == 0;
      for (const std::string& user : users) {
        std::string dir = etc + user;
        if (path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0) own = true;
      }
      if (!own) out.push_back(path);
    }
    return out;
  }

  void Expect_Reply(const std::string& query, const std::string& user,
                    const std::vector<std::string>& allowed) {
    T_RUN_RESULT_ r = sbx.Cgi(query, user);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.out), allowed.end())
        << query.substr(0, 200) << "\n" << r.out.substr(0, 300);
  }

  // Waits for the runs started so far to end: the run-error recorder that
  // follows a failed run rewrites the whole settings file. Callers assert
  // on it, so that runs that never end stop the test at once instead of
  // costing the whole wait again for every value.
  bool Settled() { return Sandbox::Wait_For([&] { return !Runs_Left(sbx); }, 30); }

  void TearDown() override {
    // Runs started by folder choices and resumes end by themselves.
    EXPECT_TRUE(Sandbox::Wait_For([&] { return !Runs_Left(sbx); }, 30));
    EXPECT_FALSE(Sandbox::Exists(canary));
    EXPECT_EQ(Tree(), before);
  }

  Sandbox sbx;
  std::string canary;
  std::vector<std::string> values;
  std::vector<std::string> users = {BAD_USER};
  std::string empty_folder;
  std::vector<std::string> before;
};

bool Is_Plain_Name(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '.';
  });
}

TEST_F(BadInputTest, TokenParameters) {
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    // The engine refuses every such code, and the reply says so; a code too
    // long for one command line is not run at all.
    Expect_Reply(Query("token", {{"token", v}, {"name", BAD_USER}, {"callback", "cb"}}), BAD_USER,
                 {SCRIPT_HEADER + "cb(" + Code_Body(5001) + ")"});
    Expect_Reply(Query("token", {{"token", "t"}, {"name", v}, {"callback", "cb"}}), BAD_USER,
                 {SCRIPT_HEADER + "(" + Message_Body("name=null") + ")"});
    Expect_Reply(Query("token", {{"token", "t"}, {"name", BAD_USER}, {"callback", v}}), BAD_USER,
                 {Is_Plain_Name(v) ? SCRIPT_HEADER + v + "(" + Code_Body(5001) + ")"
                                   : SCRIPT_HEADER + "(" + Message_Body("callback=null") + ")"});
  }
  // The engine refused every code: the account is as it was.
  EXPECT_EQ(Sandbox::Read_File(sbx.User_Dir(BAD_USER) + "/.grive"), "bella\n");
}

TEST_F(BadInputTest, FolderParameters) {
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    // Not a share path at all.
    Expect_Reply(Query("folder", {{"folder", v}, {"sync", "download"}}), BAD_USER,
                 {Json_Code(5611)});
    // A share path to an empty folder of that name is taken; one too long
    // for a path does not resolve. A line break cannot stand in a schedule
    // line: the schedule is not changed and the choice fails as a whole.
    std::string folder = "/Public/" + v;
    bool fits = sbx.Volume().size() + folder.size() <= 4095;
    bool schedulable = folder.find_first_of("\r\n") == std::string::npos;
    if (fits) Sandbox::Make_Dirs(sbx.Volume() + folder);
    Expect_Reply(Query("folder", {{"folder", folder}, {"sync", "download"}}), BAD_USER,
                 {!fits ? Json_Code(5611) : schedulable ? Json_Success() : Json_Code(5006)});
    ASSERT_TRUE(Settled());
    if (fits && schedulable) {
      EXPECT_EQ(Setting(sbx, BAD_USER, "folder"), folder);
    }
    const std::string made = v.substr(0, v.find('/'));
    if (fits && !made.empty() && made != "." && made != "..") {
      sbx.Run({"/bin/rm", "-rf", "--", sbx.Volume() + "/Public/" + made});
    }
    Expect_Reply(Query("folder", {{"folder", empty_folder}, {"sync", v}}), BAD_USER,
                 {Json_Success()});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Setting(sbx, BAD_USER, "sync"), v);
    // Whatever the mode was, the wrapper gets no mode flag words for it.
    EXPECT_EQ(Schedule_Of(sbx, BAD_USER),
              std::vector<std::string>{
                  Schedule_Entry(sbx, BAD_USER, sbx.Volume() + empty_folder, "")});
    // Resuming reads the stored values back into the same commands.
    Expect_Reply("act=paused&paused=false", BAD_USER, {Json_Success()});
  }
}

TEST_F(BadInputTest, PausedActAndSid) {
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    Expect_Reply(Query("paused", {{"paused", v}}), BAD_USER, {Json_Message("paused=null")});
    Expect_Reply(Query(v), BAD_USER, {Json_Message("unknown act")});
    Expect_Reply(Query("unlink", {{"sid", v}}), BAD_USER,
                 {JSON_HEADER + "{ \"success\": false, \"error_code\": 5000 }\n"});
  }
  EXPECT_EQ(Setting(sbx, BAD_USER, "paused"), "Yes");
}

TEST_F(BadInputTest, SessionUserNames) {
  // A name the platform takes for a user runs every action under it; one it
  // refuses (too long, or naming no single folder) is answered with 5000.
  std::vector<std::string> names;
  for (const std::string& v : values) names.push_back(BAD_USER + v);
  for (const char* name : {".", "..", "a/b", "../bella", "-rf"}) names.push_back(name);
  names.push_back(std::string(129, 'b'));
  users.insert(users.end(), names.begin(), names.end());
  for (const std::string& user : names) {
    SCOPED_TRACE(user.substr(0, 40));
    bool usable = user.size() <= 128 && user.find('/') == std::string::npos && user != "." &&
                  user != ".." && user[0] != '-';
    if (!usable) {
      for (const char* act : {"status", "folder", "paused", "unlink", "token"}) {
        Expect_Reply(Query(act, {{"folder", empty_folder}, {"sync", "upload"}, {"paused", "1"}}),
                     user, {JSON_HEADER + "{ \"success\": false, \"error_code\": 5000 }\n"});
      }
      continue;
    }
    T_RUN_RESULT_ status = sbx.Cgi("act=status", user);
    const std::string linked = JSON_HEADER + "{ \"success\": true,";
    EXPECT_EQ(status.out.substr(0, linked.size()), linked) << status.out;
    EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
    // "t" is no code the engine accepts: the exchange ran, and says so.
    Expect_Reply(Query("token", {{"token", "t"}, {"name", user}, {"callback", "cb"}}), user,
                 {SCRIPT_HEADER + "cb(" + Code_Body(5001) + ")"});
    // The schedule's user field is one word: a name with white space in it
    // gets no entry. Its folder choice stops in the safe state (the folder
    // stored, the user paused, no entry) and says 5006; a pause is then
    // whole (there is no entry to remove), and a resume fails again.
    bool schedulable = user.find_first_of(" \t\r\n") == std::string::npos;
    Expect_Reply(Query("folder", {{"folder", empty_folder}, {"sync", "sync"}}), user,
                 {schedulable ? Json_Success() : Json_Code(5006)});
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Setting(sbx, user, "folder"), empty_folder);
    // (A scheduled pass of such a name may fail and pause it in turn.)
    if (!schedulable) {
      EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
    }
    Expect_Reply("act=paused&paused=true", user, {Json_Success()});
    Expect_Reply("act=paused&paused=false", user,
                 {schedulable ? Json_Success() : Json_Code(5006)});
    if (!schedulable) {
      EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
    }
    Expect_Reply("act=unlink", user, {Json_Success()});
    EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(user)));
  }
  // The app etc directory itself and the other user's folder stay.
  EXPECT_EQ(Mode_Of(sbx.Etc()), 0777);
  EXPECT_EQ(Setting(sbx, BAD_USER, "paused"), "Yes");
}

}  // namespace
