// The paused and unlink actions, run as the web server runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"
#include "user_lock.h"

namespace {

// Stop_Grive selects processes by the user name, so every test program
// uses a name of its own: parallel tests never stop each other's runs.
const char USER[] = "paula";

class PausedTest : public ::testing::Test {
 protected:
  void SetUp() override { wrap_args = Install_Wrapper_Recorder(sbx); }

  T_RUN_RESULT_ Paused(const std::string& value, const std::string& user = USER) {
    return sbx.Cgi("act=paused&paused=" + value, user);
  }
  std::string Runs() const { return Sandbox::Read_File(wrap_args); }

  // A running user: settings and schedule entry as a folder choice leaves them.
  std::string Make_Running_User(const std::string& user, const std::string& sync) {
    Make_User(sbx, user);
    std::string folder = Make_Sync_Folder(sbx, user + "-sync");
    EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", folder}, {"sync", sync}}), user).out,
              Json_Success());
    return folder;
  }

  // A wrapper run of user whose engine waits; the wrapper notes how its
  // engine ended in <root>/engine.status and then ends, which is seen with
  // waitpid.
  pid_t Start_Fake_Run(const std::string& user,
                       const std::string& engine_body = "/bin/sleep 30\n") {
    // A run is known by the app's own wrapper path: a shell whose $0 is it.
    const std::string wrapper = sbx.Bin() + "grivewrap.sh";
    const std::string engine = sbx.Path("fake/grive");
    Sandbox::Make_Dirs(sbx.Path("fake"));
    const std::string body = "\"" + engine + "\" --config-dir \"$VELLORA_ROOT/etc/$1\"\n"
                             "echo $? >\"$VELLORA_ROOT/engine.status\"\n";
    Sandbox::Write_File(engine, "#!/bin/sh\n: >\"$VELLORA_ROOT/engine.started\"\n" + engine_body);
    chmod(engine.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
      std::string env = "VELLORA_ROOT=" + sbx.Root();
      char* envp[] = {&env[0], nullptr};
      execle("/bin/sh", "/bin/sh", "-c", body.c_str(), wrapper.c_str(), user.c_str(),
             (char*)nullptr, envp);
      _exit(127);
    }
    return pid;
  }

  Sandbox sbx;
  std::string wrap_args;
};

TEST_F(PausedTest, MissingOrNonBooleanPausedGives5302AndChangesNothing) {
  Make_User(sbx, USER);
  for (const char* query :
       {"act=paused", "act=paused&paused=", "act=paused&paused=maybe", "act=paused&paused=2",
        "act=paused&paused=true%3B", "act=paused&Paused=true"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(sbx.Cgi(query, USER).out, Json_Message("paused=null"));
  }
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
}

TEST_F(PausedTest, MissingUserFolderGives5006AndMakesNothing) {
  std::vector<std::string> before = Sandbox::List_Tree(sbx.Root());
  EXPECT_EQ(Paused("true").out, Json_Code(5006));
  EXPECT_EQ(Paused("false").out, Json_Code(5006));
  EXPECT_EQ(Sandbox::List_Tree(sbx.Root()), before);
}

TEST_F(PausedTest, PausingAUserWithNoFolderSucceeds) {
  Make_User(sbx, USER, {{"paused", "No"}, {"folder", ""}});
  chmod(Settings_Path(sbx, USER).c_str(), 0640);
  EXPECT_EQ(Paused("true").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  // The file keeps its mode: nobody opens it to every account.
  EXPECT_EQ(Mode_Of(Settings_Path(sbx, USER)), 0640);
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
}

TEST_F(PausedTest, PauseStopsTheRunAndRemovesOnlyThisUsersEntry) {
  Make_Running_User(USER, "sync");
  Make_Running_User("bob", "upload");
  std::vector<std::string> bob = Schedule_Of(sbx, "bob");
  ASSERT_EQ(bob.size(), 1u);
  pid_t run = Start_Fake_Run(USER);
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("engine.started")); }));

  EXPECT_EQ(Paused("yes").out, Json_Success());

  // The engine was ended by SIGTERM, and its wrapper ended after it.
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_EQ(Sandbox::Read_File(sbx.Path("engine.status")), std::to_string(128 + SIGTERM) + "\n");
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  EXPECT_EQ(Schedule_Of(sbx, "bob"), bob);
  // Pausing a paused user repeats the same steps.
  EXPECT_EQ(Paused("1").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
}

// No pass ever runs as an account at uid 0: its folder choice, resume and
// run answer 5006 and change nothing, a pause still goes through, and the
// status report says why, after every other key.
TEST_F(PausedTest, AnAccountAtUidZeroIsNeverSynced) {
  const std::string root = "root";  // uid 0 on every machine
  const std::string folder = Make_Sync_Folder(sbx, "root-sync");
  Make_User(sbx, root, {{"paused", "Yes"}, {"folder", folder}, {"sync", "upload"}});
  const std::string settings = Sandbox::Read_File(Settings_Path(sbx, root));

  EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", folder}, {"sync", "upload"}}), root).out,
            Json_Code(5006));
  EXPECT_EQ(Paused("false", root).out, Json_Code(5006));
  // Nor a pass now, whatever the settings say.
  Put_Setting(sbx, root, "paused", "No");
  EXPECT_EQ(sbx.Cgi("act=run", root).out, Json_Code(5006));
  Put_Setting(sbx, root, "paused", "Yes");
  EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, root)), settings);
  EXPECT_TRUE(Schedule_Of(sbx, root).empty());
  EXPECT_EQ(Paused("true", root).out, Json_Success());
  EXPECT_EQ(Setting(sbx, root, "paused"), "Yes");

  const std::string status = sbx.Cgi("act=status", root).out;
  const std::string last = ", \"root_account\": true }";
  ASSERT_GT(status.size(), last.size());
  EXPECT_EQ(status.substr(status.size() - last.size()), last) << status;
  EXPECT_EQ(sbx.Cgi("act=status", USER).out.find("root_account"), std::string::npos);
  // Not one run was started.
  usleep(200 * 1000);
  EXPECT_EQ(Runs(), "");
}

TEST_F(PausedTest, ResumeWithUnusableFolderGives5611AndLeavesTheSchedule) {
  Make_User(sbx, USER);
  Make_Sync_Folder(sbx, "there");
  Sandbox::Write_File(sbx.Crontab(), Schedule_Entry(sbx, USER, "/old", " -U") + "\n");
  for (const char* folder :
       {"", "/Gone/x", "Public/there", "/Public/../Public/there", "/Public/missing"}) {
    SCOPED_TRACE(folder);
    Put_Setting(sbx, USER, "folder", folder);
    EXPECT_EQ(Paused("false").out, Json_Code(5611));
    EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
    EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()),
              Schedule_Entry(sbx, USER, "/old", " -U") + "\n");
  }
  // A plain file is no folder either.
  Sandbox::Write_File(sbx.Volume() + "/Public/file", "");
  Put_Setting(sbx, USER, "folder", "/Public/file");
  EXPECT_EQ(Paused("false").out, Json_Code(5611));
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("su.log")));
}

TEST_F(PausedTest, ResumeWithNoStoredSyncRunsWithoutModeFlags) {
  std::string folder = Make_Sync_Folder(sbx, "kept");
  Make_User(sbx, USER, {{"paused", "Yes"}, {"folder", folder}});
  std::string phy = sbx.Volume() + folder;
  chmod(Settings_Path(sbx, USER).c_str(), 0600);
  EXPECT_EQ(Paused("false").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
  EXPECT_EQ(Mode_Of(Settings_Path(sbx, USER)), 0600);
  EXPECT_EQ(Schedule_Of(sbx, USER), std::vector<std::string>{Schedule_Entry(sbx, USER, phy, "")});
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Runs() == "[paula][" + phy + "]\n"; })) << Runs();
}

TEST_F(PausedTest, ResumeReplacesTheEntryWithTheStoredFolderAndMode) {
  std::string folder = Make_Running_User(USER, "download");
  std::string phy = sbx.Volume() + folder;
  EXPECT_EQ(Paused("true").out, Json_Success());
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  EXPECT_EQ(Paused("FALSE").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
  EXPECT_EQ(Schedule_Of(sbx, USER),
            std::vector<std::string>{Schedule_Entry(sbx, USER, phy, " -D")});
  // A resume of a running user replaces the entry and starts another run.
  EXPECT_EQ(Paused("no").out, Json_Success());
  EXPECT_EQ(Schedule_Of(sbx, USER),
            std::vector<std::string>{Schedule_Entry(sbx, USER, phy, " -D")});
  std::string run = "[paula][" + phy + "][-D]\n";
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Runs() == run + run + run; })) << Runs();
}

TEST_F(PausedTest, FailedWriteOfPausedGives5006) {
  Make_Running_User(USER, "upload");
  const bool root = geteuid() == 0;
  if (root) {
    // Root writes through any mode: stand a folder where the file belongs.
    unlink(Settings_Path(sbx, USER).c_str());
    Sandbox::Make_Dirs(Settings_Path(sbx, USER));
  } else {
    chmod(sbx.User_Dir(USER).c_str(), 0555);
  }
  std::vector<std::string> entry = Schedule_Of(sbx, USER);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(Paused("true").out, Json_Code(5006));
  // "paused" is written first: when it cannot be, the sync goes on as it was.
  EXPECT_EQ(Schedule_Of(sbx, USER), entry);
  chmod(sbx.User_Dir(USER).c_str(), 0777);
}

// ---- One user's actions one at a time ---------------------------------------------

class UserLockTest : public PausedTest {
 protected:
  std::map<std::string, std::string> Request(const std::string& query) const {
    return Cgi_Env(query, USER);
  }
  static std::string Folder_Query(const std::string& folder, const std::string& sync) {
    return Query("folder", {{"folder", folder}, {"sync", sync}});
  }
};

// Whoever holds the user's lock (anyone who can open the user config
// folder can) makes every change wait; after the bounded wait it is
// refused, and nothing of it is done.
TEST_F(UserLockTest, LockHeldElsewhereRefusesEveryChangeAndChangesNothing) {
  Make_Running_User(USER, "upload");
  std::string other = Make_Sync_Folder(sbx, "other");
  ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }));
  T_USER_LOCK_ lock;
  int etc = open(sbx.Etc().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(lock.Take_In(etc, USER, 0), USER_LOCK_HELD);
  close(etc);
  const std::string settings = Sandbox::Read_File(Settings_Path(sbx, USER));
  const std::string schedule = Sandbox::Read_File(sbx.Crontab());
  const std::vector<std::string> tree = Sandbox::List_Tree(sbx.User_Dir(USER));
  const std::string runs = Runs();

  // A pass on request, as the page sends it: a POST.
  std::map<std::string, std::string> run = Request("act=run");
  run["REQUEST_METHOD"] = "POST";
  run["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  run["CONTENT_LENGTH"] = "0";
  std::vector<T_RUN_RESULT_> replies = Cgi_Together(
      sbx, {Request(Folder_Query(other, "download")), Request("act=paused&paused=true"),
            Request("act=paused&paused=false"), Request("act=unlink"), run});
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].out, Json_Code(5006)) << "request " << i;
    EXPECT_EQ(replies[i].status, 0);
  }
  EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, USER)), settings);
  EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()), schedule);
  EXPECT_EQ(Sandbox::List_Tree(sbx.User_Dir(USER)), tree);
  EXPECT_EQ(Runs(), runs);
  lock.Release();

  // The lock was all that stood in the way.
  EXPECT_EQ(Paused("true").out, Json_Success());
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
}

// A run started by an action goes on after the action has ended; it must
// not keep the user's lock, or the next action would wait for the whole run.
TEST_F(UserLockTest, RunUnderWayDoesNotHoldTheLock) {
  Replace_Program(sbx, "grivewrap.sh",
                  ": >\"$VELLORA_ROOT/run.started\"\n"
                  "i=0\n"
                  "while [ ! -e \"$VELLORA_ROOT/run.release\" ] && [ $i -lt 600 ]; do\n"
                  "  sleep 0.1; i=$((i + 1))\n"
                  "done\n");
  Make_User(sbx, USER);
  std::string folder = Make_Sync_Folder(sbx, "long");
  EXPECT_EQ(sbx.Cgi(Folder_Query(folder, "sync"), USER).out, Json_Success());
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("run.started")); }));
  EXPECT_EQ(Paused("true").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  Sandbox::Write_File(sbx.Path("run.release"), "");
}

// The user's own requests from the page, one right after the other, while a
// pass that is slow to stop runs: the first holds the lock through the
// whole stop (SIGTERM ignored, so the stop waits and then kills) and both
// scripts; the second waits for it and succeeds.
TEST_F(UserLockTest, RequestsBackToBackDuringASlowStopBothSucceed) {
  // The engine notes the SIGTERM and goes on until it is killed.
  const std::string stubborn =
      "trap ': >\"$VELLORA_ROOT/engine.termed\"' TERM\n"
      "i=0; while [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i + 1)); done\n";
  struct T_PAIR_ {
    std::string first, second;
  };
  std::string other = Make_Sync_Folder(sbx, "other");
  const std::vector<T_PAIR_> pairs = {
      {Folder_Query(other, "download"), "act=unlink"},
      {"act=paused&paused=true", "act=paused&paused=false"}};
  for (const T_PAIR_& pair : pairs) {
    SCOPED_TRACE(pair.first + " then " + pair.second);
    Make_Running_User(USER, "upload");
    ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }));
    unlink(sbx.Path("engine.started").c_str());
    unlink(sbx.Path("engine.termed").c_str());
    pid_t run = Start_Fake_Run(USER, stubborn);
    ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("engine.started")); }));
    T_RUN_RESULT_ first;
    std::thread holder([&] { first = sbx.Cgi(pair.first, USER); });
    // The first request holds the lock once it stops the pass.
    bool termed = Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("engine.termed")); });
    T_RUN_RESULT_ second = sbx.Cgi(pair.second, USER);
    holder.join();
    waitpid(run, nullptr, 0);
    ASSERT_TRUE(termed);
    EXPECT_EQ(first.out, Json_Success());
    EXPECT_EQ(second.out, Json_Success());
  }
  // Both pairs ended as their second request left it: resumed, one entry.
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
  EXPECT_EQ(Schedule_Of(sbx, USER).size(), 1u);
}

// A folder choice that waited for the lock while an unlink removed the
// user's folder finds, once it has the lock, that the folder it locked is
// gone: it changes nothing, schedules nothing, and says so.
TEST_F(UserLockTest, ChoiceThatWaitedBehindAnUnlinkChangesNothing) {
  Make_Running_User(USER, "upload");
  ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }));
  std::string other = Make_Sync_Folder(sbx, "other");
  pid_t run = Start_Fake_Run(USER,
                             "trap ': >\"$VELLORA_ROOT/engine.termed\"' TERM\n"
                             "i=0; while [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i + 1)); done\n");
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("engine.started")); }));
  T_RUN_RESULT_ unlinked;
  std::thread holder([&] { unlinked = sbx.Cgi("act=unlink", USER); });
  bool termed = Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("engine.termed")); });
  const std::string runs = Runs();
  T_RUN_RESULT_ chosen = sbx.Cgi(Folder_Query(other, "download"), USER);
  holder.join();
  waitpid(run, nullptr, 0);
  ASSERT_TRUE(termed);
  EXPECT_EQ(unlinked.out, Json_Success());
  EXPECT_EQ(chosen.out, Json_Code(5006));
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(USER)));
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  EXPECT_EQ(Runs(), runs);
}

// Folder choices, a pause and a resume of one user at once: whatever order
// they end up in, the settings hold one pair that a request asked for, and
// the schedule matches them: one entry for that pair when running, none
// when paused.
TEST_F(UserLockTest, RequestsAtOnceLeaveScheduleMatchingTheSettings) {
  struct T_CHOICE_ {
    std::string folder, sync, flags;
  };
  const std::vector<T_CHOICE_> choices = {{Make_Sync_Folder(sbx, "c1"), "upload", " -U"},
                                          {Make_Sync_Folder(sbx, "c2"), "download", " -D"},
                                          {Make_Sync_Folder(sbx, "c3"), "sync", " -U -D"}};
  Make_User(sbx, USER,
            {{"paused", "Yes"}, {"folder", choices[0].folder}, {"sync", choices[0].sync}});
  std::vector<std::map<std::string, std::string>> requests;
  for (const T_CHOICE_& c : choices) requests.push_back(Request(Folder_Query(c.folder, c.sync)));
  requests.push_back(Request("act=paused&paused=true"));
  requests.push_back(Request("act=paused&paused=false"));

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<T_RUN_RESULT_> replies = Cgi_Together(sbx, requests);
    for (const T_RUN_RESULT_& r : replies) {
      // 5006 only where a request found the lock held past its wait.
      EXPECT_TRUE(r.out == Json_Success() || r.out == Json_Code(5006)) << r.out;
    }
    ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }));
    const std::string folder = Setting(sbx, USER, "folder");
    const std::string sync = Setting(sbx, USER, "sync");
    const T_CHOICE_* chosen = nullptr;
    for (const T_CHOICE_& c : choices) {
      if (c.folder == folder && c.sync == sync) chosen = &c;
    }
    ASSERT_NE(chosen, nullptr) << "no request asked for " << folder << " " << sync;
    if (Setting(sbx, USER, "paused") == "No") {
      EXPECT_EQ(Schedule_Of(sbx, USER),
                std::vector<std::string>{
                    Schedule_Entry(sbx, USER, sbx.Volume() + chosen->folder, chosen->flags)});
    } else {
      EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
      EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
    }
  }
}

class UnlinkTest : public PausedTest {};

TEST_F(UnlinkTest, RemovesTheUserFolderOnly) {
  std::string folder = Make_Running_User(USER, "sync");
  Make_Sync_Folder(sbx, "paula-sync", {{"photo.jpg", "jpeg"}, {".hidden", "h"}});
  for (const char* name : {".grive", ".grive_state", "grivelog", "grivelog.1", "r55"}) {
    Sandbox::Write_File(sbx.User_Dir(USER) + "/" + name, "x");
  }
  Make_Running_User("paulax", "upload");
  std::vector<std::string> other = Schedule_Of(sbx, "paulax");
  std::vector<std::string> volume = Sandbox::List_Tree(sbx.Volume());

  EXPECT_EQ(sbx.Cgi("act=unlink", USER).out, Json_Success());

  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(USER)));
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  EXPECT_EQ(Sandbox::List_Tree(sbx.Volume()), volume);
  EXPECT_EQ(Sandbox::Read_File(sbx.Volume() + folder + "/photo.jpg"), "jpeg");
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()),
            (std::vector<std::string>{"paulax", "paulax/.config", "paulax/.lock"}));
  EXPECT_EQ(Mode_Of(sbx.Etc()), 0777);
  EXPECT_EQ(Schedule_Of(sbx, "paulax"), other);
}

// A folder that the user's own account did not make (here: another
// account's) is not entered by root: the folder stays, so the account stays
// linked, and the reply says so instead of success.
TEST_F(UnlinkTest, FolderThatCannotGoWhollyGives5006) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  Make_Running_User(USER, "sync");
  Sandbox::Write_File(sbx.User_Dir(USER) + "/.grive", "x");
  Sandbox::Make_Dirs(sbx.User_Dir(USER) + "/foreign");
  Sandbox::Write_File(sbx.User_Dir(USER) + "/foreign/keep", "k");
  ASSERT_EQ(chown((sbx.User_Dir(USER) + "/foreign").c_str(), 65534, 65534), 0);

  EXPECT_EQ(sbx.Cgi("act=unlink", USER).out, Json_Code(5006));
  EXPECT_EQ(Sandbox::Read_File(sbx.User_Dir(USER) + "/foreign/keep"), "k");
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
}

TEST_F(UnlinkTest, UserWithNoFolderStillSucceeds) {
  Make_User(sbx, "bob");
  EXPECT_EQ(sbx.Cgi("act=unlink", USER).out, Json_Success());
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), (std::vector<std::string>{"bob", "bob/.config"}));
}

}  // namespace
