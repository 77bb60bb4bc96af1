// The paused and unlink actions, run as the web server runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"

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

  // A process that the process list shows as an engine run of user; its
  // end is seen with waitpid.
  pid_t Start_Fake_Engine(const std::string& user) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string env = "VELLORA_ROOT=" + sbx.Root();
      std::string name = "grive --config-dir " + sbx.User_Dir(user);
      char* envp[] = {&env[0], nullptr};
      execle("/bin/sh", "sh", "-c", "/bin/sleep 30; :", name.c_str(), (char*)nullptr, envp);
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
  EXPECT_EQ(Paused("true").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  EXPECT_EQ(Mode_Of(Settings_Path(sbx, USER)), 0777);
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
}

TEST_F(PausedTest, PauseStopsTheRunAndRemovesOnlyThisUsersEntry) {
  Make_Running_User(USER, "sync");
  Make_Running_User("bob", "upload");
  std::vector<std::string> bob = Schedule_Of(sbx, "bob");
  ASSERT_EQ(bob.size(), 1u);
  pid_t engine = Start_Fake_Engine(USER);
  ASSERT_TRUE(Sandbox::Wait_For([&] {
    return Sandbox::Read_File("/proc/" + std::to_string(engine) + "/cmdline").find("grive") !=
           std::string::npos;
  }));

  EXPECT_EQ(Paused("yes").out, Json_Success());

  int status = 0;
  ASSERT_EQ(waitpid(engine, &status, 0), engine);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  EXPECT_EQ(Schedule_Of(sbx, "bob"), bob);
  // Pausing a paused user repeats the same steps.
  EXPECT_EQ(Paused("1").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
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
  EXPECT_EQ(Paused("false").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
  EXPECT_EQ(Mode_Of(Settings_Path(sbx, USER)), 0777);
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
  if (geteuid() == 0) {
    // Root writes through any mode: stand a folder where the file belongs.
    unlink(Settings_Path(sbx, USER).c_str());
    Sandbox::Make_Dirs(Settings_Path(sbx, USER));
  } else {
    chmod(sbx.User_Dir(USER).c_str(), 0555);
  }
  EXPECT_EQ(Paused("true").out, Json_Code(5006));
  // The stop and the removal of the entry are not undone.
  EXPECT_TRUE(Schedule_Of(sbx, USER).empty());
  chmod(sbx.User_Dir(USER).c_str(), 0777);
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
            (std::vector<std::string>{"paulax", "paulax/.config"}));
  EXPECT_EQ(Mode_Of(sbx.Etc()), 0777);
  EXPECT_EQ(Schedule_Of(sbx, "paulax"), other);
}

TEST_F(UnlinkTest, UserWithNoFolderStillSucceeds) {
  Make_User(sbx, "bob");
  EXPECT_EQ(sbx.Cgi("act=unlink", USER).out, Json_Success());
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), (std::vector<std::string>{"bob", "bob/.config"}));
}

}  // namespace
