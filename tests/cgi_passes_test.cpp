// The run, history and log actions, run as the web server runs them: a pass
// started on request, the kept passes, and the end of the newest log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "reply_check.h"
#include "sandbox.h"

namespace {

// Runs are found by the user name: a name of this program's own.
const char USER[] = "runa";

class PassesTest : public ::testing::Test {
 protected:
  void SetUp() override { wrap_args = Install_Wrapper_Recorder(sbx); }
  void TearDown() override {
    if (fake_run > 0) {
      kill(fake_run, SIGTERM);
      waitpid(fake_run, nullptr, 0);
    }
  }

  T_RUN_RESULT_ Post(const std::string& act, const std::string& user = USER) {
    return sbx.Cgi_Post("", "act=" + act, user);
  }
  std::string Runs() const { return Sandbox::Read_File(wrap_args); }

  // A user as a folder choice leaves one, without its first run.
  std::string Make_Ready_User(const std::string& sync = "upload") {
    std::string folder = Make_Sync_Folder(sbx, "mine");
    Make_User(sbx, USER, {{"paused", "No"}, {"folder", folder}, {"sync", sync}});
    return folder;
  }

  // A wrapper run of the user that goes on until the test ends: a shell
  // whose $0 is the app's wrapper and whose first argument is the user.
  void Start_Fake_Run() {
    const std::string wrapper = sbx.Bin() + "grivewrap.sh";
    fake_run = fork();
    if (fake_run == 0) {
      std::string env = "VELLORA_ROOT=" + sbx.Root();
      char* envp[] = {&env[0], nullptr};
      execle("/bin/sh", "/bin/sh", "-c", "/bin/sleep 30; :", wrapper.c_str(), USER,
             (char*)nullptr, envp);
      _exit(127);
    }
    // Seen once the shell has taken its arguments.
    const std::string cmdline = "/proc/" + std::to_string(fake_run) + "/cmdline";
    ASSERT_TRUE(Sandbox::Wait_For([&] {
      return Sandbox::Read_File(cmdline).find(wrapper) != std::string::npos;
    }));
  }

  // A run log in the user's folder, last written at the time given.
  void Put_Log(const std::string& name, const std::string& content, time_t mtime) {
    const std::string path = sbx.User_Dir(USER) + "/" + name;
    Sandbox::Write_File(path, content);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  Sandbox sbx;
  std::string wrap_args;
  pid_t fake_run = 0;
};

// The engine's lines as the stand-in writes them.
std::string Pass_Log(int files, const std::string& end) {
  std::string log = "2026-12-17 11:46:37  Synchronizing files\n" + std::to_string(files) +
                    " files to synchronize\n2026-12-17 11:46:37  CountEnd\n";
  for (int i = 0; i < files; ++i) log += "2026-12-17 11:46:38  upload \"./f" + std::to_string(i) + "\"\n";
  return log + end;
}
const std::string FINISHED = "2026-12-17 11:46:38  Finished!\nFinished!\n";
const std::string NO_SPACE = "error: cannot write \"./x\": No space left on device\n";

// ---- run ---------------------------------------------------------------------

TEST_F(PassesTest, RunStartsOnePassWithTheStoredFolderAndModeAndNoSchedule) {
  Make_Ready_User("sync");
  EXPECT_EQ(Post("run").out, Json_Success());
  const std::string expected =
      "[" + std::string(USER) + "][" + sbx.Volume() + "/Public/mine][-U][-D]\n";
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Runs() == expected; })) << Runs();
  // An immediate pass only: the schedule is the folder choice's business.
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
  EXPECT_EQ(Setting(sbx, USER, "paused"), "No");
}

TEST_F(PassesTest, RunRefusesWhatCannotStartAndStartsNothing) {
  // No user config folder at all.
  EXPECT_EQ(Post("run").out, Json_Code(5006));
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(USER)));

  const std::string folder = Make_Sync_Folder(sbx, "mine");
  const struct {
    const char* what;
    std::string paused, folder;
    int code;
  } cases[] = {
      {"no folder chosen", "No", "", 5611},
      {"folder gone", "No", "/Public/gone", 5611},
      {"no such share", "No", "/Nope/x", 5611},
      {"paused without a folder", "Yes", "", 5611},
      {"paused", "Yes", folder, 5006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make_User(sbx, USER, {{"paused", c.paused}, {"folder", c.folder}, {"sync", "upload"}});
    const std::string settings = Sandbox::Read_File(Settings_Path(sbx, USER));
    EXPECT_EQ(Post("run").out, Json_Code(c.code));
    EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, USER)), settings);
  }
  // An account at uid 0 is never run for: nothing starts, and the action
  // says so instead of success.
  Make_User(sbx, "root", {{"paused", "No"}, {"folder", folder}, {"sync", "upload"}});
  EXPECT_EQ(Post("run", "root").out, Json_Code(5006));

  usleep(300 * 1000);
  EXPECT_EQ(Runs(), "");
  EXPECT_FALSE(Sandbox::Exists(sbx.Crontab()));
}

TEST_F(PassesTest, RunWhileAPassIsUnderWayGives5006) {
  Make_Ready_User();
  Start_Fake_Run();
  EXPECT_EQ(Post("run").out, Json_Code(5006));
  usleep(300 * 1000);
  EXPECT_EQ(Runs(), "");
}

// ---- history -------------------------------------------------------------------

std::string History_Body(const std::string& passes) {
  return JSON_HEADER + "{ \"success\": true, \"passes\": [" + passes + "] }";
}

TEST_F(PassesTest, HistoryListsTheKeptPassesNewestFirst) {
  // Nothing to list yet, with or without a config folder.
  EXPECT_EQ(sbx.Cgi("act=history", USER).out, History_Body(""));
  Make_Ready_User();
  EXPECT_EQ(sbx.Cgi("act=history", USER).out, History_Body(""));

  const std::string long_error = "error: " + std::string(400, 'e') + "\n";
  Put_Log("grivelog", Pass_Log(2, FINISHED), 4102444800);  // 2100: past 32 bits
  Put_Log("grivelog.1", Pass_Log(10, "2026-12-17 11:46:38  upload \"./x\"\n" + NO_SPACE + "error: later\n"),
          1766000000);
  Put_Log("grivelog.2", Pass_Log(3, ""), 1765000000);  // stopped halfway
  Put_Log("grivelog.3", "error: no linked account in .\n", 1764000000);
  Put_Log("grivelog.4", Pass_Log(0, long_error), 1763000000);
  // Not a log of the wrapper's, but a log by its name: listed in its place.
  Put_Log("grivelog-old", "2026-12-17 11:46:37  Synchronizing files\n"
                          "2026-12-17 11:46:37  CountEnd\nFinished!\n", 1762000000);

  const std::string expected =
      "{ \"ended\": \"4102444800\", \"outcome\": \"finished\", \"files\": 2 }, "
      "{ \"ended\": \"1766000000\", \"outcome\": \"failed\", \"files\": 10, \"error\": "
      "\"error: cannot write \\\"./x\\\": No space left on device\" }, "
      "{ \"ended\": \"1765000000\", \"outcome\": \"stopped\", \"files\": 3 }, "
      "{ \"ended\": \"1764000000\", \"outcome\": \"failed\", \"files\": -1, \"error\": "
      "\"error: no linked account in .\" }, "
      "{ \"ended\": \"1763000000\", \"outcome\": \"failed\", \"files\": 0, \"error\": \"error: " +
      std::string(293, 'e') + "\" }, " +
      "{ \"ended\": \"1762000000\", \"outcome\": \"finished\", \"files\": 0 }";
  EXPECT_EQ(sbx.Cgi("act=history", USER).out, History_Body(expected));
  // Asked by POST too, the same answer.
  EXPECT_EQ(Post("history").out, History_Body(expected));
}

TEST_F(PassesTest, HistoryShowsTheNewestLogAsRunningWhileAPassIsUnderWay) {
  Make_Ready_User();
  Put_Log("grivelog", Pass_Log(4, "2026-12-17 11:46:38  upload \"./a\"\n"), 1766000100);
  Put_Log("grivelog.1", Pass_Log(1, FINISHED), 1766000000);
  Start_Fake_Run();
  EXPECT_EQ(sbx.Cgi("act=history", USER).out,
            History_Body("{ \"ended\": \"1766000100\", \"outcome\": \"running\", \"files\": 4 }, "
                         "{ \"ended\": \"1766000000\", \"outcome\": \"finished\", \"files\": 1 }"));
}

// The logs are read as the status report reads them: nothing through a
// link, nothing that is no regular file, and only a window at each end.
TEST_F(PassesTest, HistoryReadsOnlyRegularLogsAndOnlyTheirEnds) {
  Make_Ready_User();
  const std::string secret = sbx.Path("secret");
  Sandbox::Write_File(secret, Pass_Log(7, FINISHED));
  ASSERT_EQ(symlink(secret.c_str(), (sbx.User_Dir(USER) + "/grivelog.9").c_str()), 0);
  ASSERT_EQ(mkfifo((sbx.User_Dir(USER) + "/grivelog.8").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((sbx.User_Dir(USER) + "/grivelog.7").c_str(), 0700), 0);

  const std::string filler(70 * 1024, 'x');
  // The count line lies past the first 64 KiB; the log finished.
  Put_Log("grivelog", "2026-12-17 11:46:37  Synchronizing files\n" + filler + "\n" +
                          Pass_Log(5, FINISHED),
          1766000300);
  // "Finished!" only at the start, before the last 64 KiB: not seen.
  Put_Log("grivelog.1", Pass_Log(1, FINISHED) + filler + "\n", 1766000200);
  // The error line at the very end of a long log is seen.
  Put_Log("grivelog.2", Pass_Log(1, filler + "\n" + NO_SPACE), 1766000100);

  // The link, the FIFO and the folder are newer than every log.
  struct timespec newer[2] = {{1766000900, 0}, {1766000900, 0}};
  for (const char* name : {"grivelog.9", "grivelog.8", "grivelog.7"}) {
    utimensat(AT_FDCWD, (sbx.User_Dir(USER) + "/" + name).c_str(), newer, AT_SYMLINK_NOFOLLOW);
  }
  T_RUN_RESULT_ r = sbx.Cgi("act=history", USER);
  EXPECT_EQ(r.out,
            History_Body("{ \"ended\": \"1766000300\", \"outcome\": \"finished\", \"files\": -1 }, "
                         "{ \"ended\": \"1766000200\", \"outcome\": \"stopped\", \"files\": 1 }, "
                         "{ \"ended\": \"1766000100\", \"outcome\": \"failed\", \"files\": 1, "
                         "\"error\": \"error: cannot write \\\"./x\\\": No space left on device\" }"));
}

TEST_F(PassesTest, HistoryKeepsOnlyTheNewestTwenty) {
  Make_Ready_User();
  for (int i = 0; i < 30; ++i) {
    Put_Log("grivelog." + std::to_string(i), Pass_Log(i, FINISHED), 1766000000 + i);
  }
  std::string expected;
  for (int i = 29; i >= 10; --i) {
    expected += std::string(i == 29 ? "" : ", ") + "{ \"ended\": \"" + std::to_string(1766000000 + i) +
                "\", \"outcome\": \"finished\", \"files\": " + std::to_string(i) + " }";
  }
  EXPECT_EQ(sbx.Cgi("act=history", USER).out, History_Body(expected));
}

// The clock was set back a day after the pass before the last: its log
// looks a day newer than the last one. The wrapper's names tell the order,
// for the history, the log and the status alike.
TEST_F(PassesTest, TheWrappersOrderHoldsWhenTheClockWasSetBack) {
  Make_Ready_User();
  const time_t now = time(nullptr);
  Put_Log("grivelog", Pass_Log(2, FINISHED), now - 60);
  Put_Log("grivelog.1", Pass_Log(1, NO_SPACE), now + 86400);
  EXPECT_EQ(sbx.Cgi("act=history", USER).out,
            History_Body("{ \"ended\": \"" + std::to_string(now - 60) +
                         "\", \"outcome\": \"finished\", \"files\": 2 }, { \"ended\": \"" +
                         std::to_string(now + 86400) +
                         "\", \"outcome\": \"failed\", \"files\": 1, \"error\": \"error: cannot "
                         "write \\\"./x\\\": No space left on device\" }"));
  const std::string status = sbx.Cgi("act=status", USER).out;
  EXPECT_NE(status.find("\"last_exec\": true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"last_time\": " + std::to_string(now - 60)), std::string::npos) << status;
  EXPECT_NE(sbx.Cgi("act=log", USER).out.find("files to synchronize"), std::string::npos);
  EXPECT_EQ(sbx.Cgi("act=log", USER).out.find("No space left"), std::string::npos);
}

// A folder of many names planted by its owner costs each request a bounded
// listing: the passes are chosen among the first names listed, and the
// history says that it stopped there.
TEST_F(PassesTest, AListingStopsAtItsBoundAndSaysSo) {
  Make_Ready_User();
  Put_Log("grivelog", Pass_Log(2, FINISHED), 1766000000);
  EXPECT_EQ(sbx.Cgi("act=history", USER).out.find("truncated"), std::string::npos);
  for (int i = 0; i < 3000; ++i) {
    Sandbox::Write_File(sbx.User_Dir(USER) + "/grivelog-planted-" + std::to_string(i), "");
  }
  T_RUN_RESULT_ r = sbx.Cgi("act=history", USER);
  EXPECT_NE(r.out.find("\"truncated\": true }"), std::string::npos) << r.out.substr(0, 300);
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '{'), 21) << "more passes than a page shows";
  r = sbx.Cgi("act=status", USER);
  EXPECT_NE(r.out.find("\"success\": true"), std::string::npos) << r.out;
  r = sbx.Cgi("act=log", USER);
  EXPECT_NE(r.out.find("\"success\": true"), std::string::npos) << r.out;
}

// ---- log -----------------------------------------------------------------------

// The "log" member of a reply, decoded by a strict JSON reader.
std::string Log_Of(const T_RUN_RESULT_& r) {
  EXPECT_EQ(r.out.compare(0, JSON_HEADER.size(), JSON_HEADER), 0) << r.out;
  const std::string body = r.out.substr(JSON_HEADER.size());
  reply_check::T_READER_ reader(body);
  std::vector<reply_check::T_MEMBER_> members;
  if (!reader.Object(&members) || reader.At() != body.size() || members.size() != 2 ||
      members[0].key != "success" || members[0].value != "true" || members[1].key != "log" ||
      members[1].kind != reply_check::K_STRING) {
    ADD_FAILURE() << "not a log reply: " << body.substr(0, 300);
    return "";
  }
  return members[1].value;
}

TEST_F(PassesTest, LogGivesTheNewestLogWholeWhenItIsShort) {
  EXPECT_EQ(sbx.Cgi("act=log", USER).out, JSON_HEADER + "{ \"success\": true, \"log\": \"\" }");
  Make_Ready_User();
  EXPECT_EQ(Post("log").out, JSON_HEADER + "{ \"success\": true, \"log\": \"\" }");

  Put_Log("grivelog.1", "older\n", 1766000000);
  static const char MIXED[] = "tab\there\0nul \"q\" \\\n";
  // Quotes, a tab, a NUL, a byte that is no UTF-8 and a line separator:
  // all reach the page as they are.
  const std::string content = Pass_Log(1, NO_SPACE) + std::string(MIXED, sizeof MIXED - 1) +
                              "\xff \xe2\x80\xa8 caf\xc3\xa9";
  Put_Log("grivelog", content, 1766000100);
  std::string expected = content;
  expected.replace(expected.find('\xff'), 1, "\xc3\xbf");  // read back as Latin-1
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), expected);
  EXPECT_EQ(Log_Of(Post("log")), expected);

  // Exactly 64 KiB is still whole.
  std::string full(64 * 1024 - 1, 'a');
  full += "\n";
  Put_Log("grivelog", full, 1766000200);
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), full);
}

TEST_F(PassesTest, LogOfALongLogStartsAfterTheFirstLineFeedOfItsLast64KiB) {
  Make_Ready_User();
  std::string log;
  for (int i = 0; log.size() < 200 * 1024; ++i) log += "line " + std::to_string(i) + " of the pass\n";
  log += "error: the end";
  Put_Log("grivelog", log, 1766000000);
  const std::string window = log.substr(log.size() - 64 * 1024);
  const std::string expected = window.substr(window.find('\n') + 1);
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), expected);

  // A last 64 KiB without any line feed is one cut line: nothing of it.
  Put_Log("grivelog", "first\n" + std::string(70 * 1024, 'z'), 1766000100);
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), "");
}

TEST_F(PassesTest, LogNeverReadsThroughALinkOrFromAFifo) {
  Make_Ready_User();
  Put_Log("grivelog.1", "older\n", 1766000000);
  const std::string secret = sbx.Path("secret");
  Sandbox::Write_File(secret, "not the user's\n");
  const std::string newest = sbx.User_Dir(USER) + "/grivelog";
  ASSERT_EQ(symlink(secret.c_str(), newest.c_str()), 0);
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), "");
  unlink(newest.c_str());
  ASSERT_EQ(mkfifo(newest.c_str(), 0600), 0);
  EXPECT_EQ(Log_Of(sbx.Cgi("act=log", USER)), "");
}

}  // namespace
