// The folder action, run as the web server runs it: its checks in their
// order, and everything a successful choice leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

// Stop_Grive selects processes by the user name, so every test program
// uses a name of its own: parallel tests never stop each other's runs.
const char USER[] = "fiona";

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Make_User(sbx, USER);
    Sandbox::Write_File(sbx.User_Dir(USER) + "/.grive", "fiona\n");
    Sandbox::Write_File(sbx.User_Dir(USER) + "/.grive_state", "old state\n");
    wrap_args = Install_Wrapper_Recorder(sbx);
  }

  T_RUN_RESULT_ Choose(const std::string& folder, const std::string& sync) {
    return sbx.Cgi(Query("folder", {{"folder", folder}, {"sync", sync}}), USER);
  }

  // The wrapper runs that have ended so far, one a line.
  std::string Runs() const { return Sandbox::Read_File(wrap_args); }
  std::string Run_Line(const std::string& phy, const std::string& flags) const {
    std::string line = "[" + std::string(USER) + "][" + phy + "]";
    if (flags.find("-U") != std::string::npos) line += "[-U]";
    if (flags.find("-D") != std::string::npos) line += "[-D]";
    return line + "\n";
  }

  Sandbox sbx;
  std::string wrap_args;
};

TEST_F(FolderTest, EmptyFolderIsAcceptedInEveryMode) {
  struct Case {
    std::string sync;
    std::string flags;
  };
  const std::vector<Case> cases = {
      {"upload", " -U"}, {"download", " -D"}, {"sync", " -U -D"}, {"Upload", ""}, {"", ""},
      {"sideways %s", ""},
  };
  std::string folder = Make_Sync_Folder(sbx, "empty");
  std::string phy = sbx.Volume() + folder;
  for (const Case& c : cases) {
    SCOPED_TRACE("sync=" + c.sync);
    Sandbox::Write_File(wrap_args, "");
    EXPECT_EQ(Choose(folder, c.sync).out, Json_Success());
    EXPECT_EQ(Setting(sbx, USER, "sync"), c.sync);
    // One entry, replaced each time, with the physical path and the flags.
    EXPECT_EQ(Schedule_Of(sbx, USER),
              std::vector<std::string>{Schedule_Entry(sbx, USER, phy, c.flags)});
    EXPECT_TRUE(Sandbox::Wait_For([&] { return Runs() == Run_Line(phy, c.flags); })) << Runs();
  }
}

TEST_F(FolderTest, FolderWithOneHiddenFileIsAcceptedOnlyForUpload) {
  std::string folder = Make_Sync_Folder(sbx, "full", {{".hidden", "x"}});
  for (const char* sync : {"download", "sync", "Upload", "upload ", " upload", ""}) {
    SCOPED_TRACE(std::string("sync=[") + sync + "]");
    EXPECT_EQ(Choose(folder, sync).out, Json_Code(5029));
  }
  // Refusals left settings, schedule and runs alone.
  EXPECT_EQ(Setting(sbx, USER, "folder"), "");
  EXPECT_EQ(Setting(sbx, USER, "paused"), "Yes");
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("su.log")));

  EXPECT_EQ(Choose(folder, "upload").out, Json_Success());
  EXPECT_EQ(Setting(sbx, USER, "folder"), folder);
}

TEST_F(FolderTest, SuccessLeavesSettingsScheduleAndFirstRun) {
  Put_Setting(sbx, USER, "error", "-1");
  Put_Setting(sbx, USER, "last_file_size", "123456789012");
  chmod(Settings_Path(sbx, USER).c_str(), 0600);
  // A share path is stored as received, the physical path goes to the runs.
  std::string folder = Make_Sync_Folder(sbx, "my photos/100%");
  std::string phy = sbx.Volume() + folder;

  EXPECT_EQ(Choose(folder, "download").out, Json_Success());

  EXPECT_EQ(Setting(sbx, USER, "folder"), "/Public/my photos/100%");
  EXPECT_EQ(Setting(sbx, USER, "sync"), "download");
  EXPECT_EQ(Setting(sbx, USER, "error"), "0");
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
  EXPECT_EQ(Setting(sbx, USER, "last_file_size"), "123456789012");
  // The file keeps its mode: nobody opens it to every account.
  EXPECT_EQ(Mode_Of(Settings_Path(sbx, USER)), 0600);
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(USER) + "/.grive_state"));
  EXPECT_EQ(Sandbox::Read_File(sbx.User_Dir(USER) + "/.grive"), "fiona\n");
  // cron cuts a command at a "%": the entry spells it with printf instead.
  EXPECT_EQ(Schedule_Of(sbx, USER),
            std::vector<std::string>{"*/5 * * * * fiona '" + sbx.Bin() +
                                     "grivewrap.sh' 'fiona' \"$(printf '" + sbx.Volume() +
                                     "/Public/my photos/100\\045')\" -D # app@vellora"});
  // The first run went through su, as the user.
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Runs() == Run_Line(phy, " -D"); })) << Runs();
  EXPECT_EQ(Sandbox::Read_File(sbx.Path("su.log")), "fiona\n");
}

TEST_F(FolderTest, NewChoiceReplacesTheScheduleAndLeavesOtherUsers) {
  Make_User(sbx, "bob");
  std::string a = Make_Sync_Folder(sbx, "a");
  std::string b = Make_Sync_Folder(sbx, "b");
  EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", a}, {"sync", "sync"}}), "bob").out,
            Json_Success());
  EXPECT_EQ(Choose(a, "upload").out, Json_Success());
  EXPECT_EQ(Choose(b, "sync").out, Json_Success());
  EXPECT_EQ(Schedule_Of(sbx, USER),
            std::vector<std::string>{Schedule_Entry(sbx, USER, sbx.Volume() + b, " -U -D")});
  EXPECT_EQ(Schedule_Of(sbx, "bob"),
            std::vector<std::string>{Schedule_Entry(sbx, "bob", sbx.Volume() + a, " -U -D")});
}

// A link put where the settings file belongs (anyone who can write into the
// user config folder can put one there) leads the writes nowhere else: the
// file it names keeps its content and its mode.
TEST_F(FolderTest, LinkOverTheSettingsIsNotFollowed) {
  const std::string target = sbx.Path("htpasswd");
  Sandbox::Write_File(target, "admin:$apr1$secret\n");
  chmod(target.c_str(), 0640);
  std::string folder = Make_Sync_Folder(sbx, "linked");
  Put_Setting(sbx, USER, "folder", folder);
  ASSERT_EQ(unlink(Settings_Path(sbx, USER).c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), Settings_Path(sbx, USER).c_str()), 0);

  for (const std::string& query : {Query("folder", {{"folder", folder}, {"sync", "sync"}}),
                                   std::string("act=paused&paused=true"),
                                   std::string("act=paused&paused=false")}) {
    SCOPED_TRACE(query);
    T_RUN_RESULT_ r = sbx.Cgi(query, USER);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Sandbox::Read_File(target), "admin:$apr1$secret\n");
    EXPECT_EQ(Mode_Of(target), 0640);
  }
}

TEST_F(FolderTest, MissingParametersAreNamedInOrder) {
  EXPECT_EQ(sbx.Cgi("act=folder", USER).out, Json_Message("folder=null"));
  EXPECT_EQ(sbx.Cgi("act=folder&sync=upload", USER).out, Json_Message("folder=null"));
  EXPECT_EQ(sbx.Cgi("act=folder&folder=/Public", USER).out, Json_Message("sync=null"));
  // The parameters come before the user folder.
  EXPECT_EQ(sbx.Cgi("act=folder", "nobody1").out, Json_Message("folder=null"));
}

TEST_F(FolderTest, MissingUserFolderGives5006AndMakesNothing) {
  std::vector<std::string> before = Sandbox::List_Tree(sbx.Root());
  EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", "/Public"}, {"sync", "upload"}}), "nobody1").out,
            Json_Code(5006));
  // A plain file where the folder belongs is no folder either.
  Sandbox::Write_File(sbx.User_Dir("nobody2"), "");
  before.push_back("usr/local/Quessel/vellora/etc/nobody2");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(sbx.Cgi(Query("folder", {{"folder", "/Public"}, {"sync", "upload"}}), "nobody2").out,
            Json_Code(5006));
  EXPECT_EQ(Sandbox::List_Tree(sbx.Root()), before);
}

TEST_F(FolderTest, FolderThatDoesNotResolveGives5611) {
  for (const char* folder :
       {"", "Public", "/", "/Nope", "/Nope/x", "/Public/../Public", "/Public/./x", "//Public"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(Choose(folder, "upload").out, Json_Code(5611));
  }
  EXPECT_EQ(Setting(sbx, USER, "folder"), "");
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
}

// A folder that the user could not enter is answered as a missing one is,
// before its contents could show: a missing sub-folder of a share, one that
// others may not enter (the name has no account: it gets the others' bits),
// and one reached through a link.
TEST_F(FolderTest, FolderTheUserCannotEnterGives5611) {
  Make_Sync_Folder(sbx, "closed/inner", {{"file", "x"}});
  chmod((sbx.Volume() + "/Public/closed").c_str(), 0700);
  Make_Sync_Folder(sbx, "unreadable");
  chmod((sbx.Volume() + "/Public/unreadable").c_str(), 0711);
  Make_Sync_Folder(sbx, "real", {{"file", "x"}});
  ASSERT_EQ(0, symlink("real", (sbx.Volume() + "/Public/link").c_str()));
  for (const char* folder : {"/Public/not/yet", "/Public/closed", "/Public/closed/inner",
                             "/Public/unreadable", "/Public/link"}) {
    for (const char* sync : {"upload", "download"}) {
      SCOPED_TRACE(std::string(folder) + " " + sync);
      EXPECT_EQ(Choose(folder, sync).out, Json_Code(5611));
    }
  }
  EXPECT_EQ(Setting(sbx, USER, "folder"), "");
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
}

}  // namespace
