// libvellora driving the installed engine, wrapper and schedule scripts in a
// sandbox root: a user links, gets a schedule entry and a first pass whose
// run log the readers can follow; a stop ends one user's engine and leaves
// another user's pass running; an engine never outlives its wrapper, and one
// that runs without it (as an engine of an older install could) is still
// the user's run for every action.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "cgi_actions_support.h"
#include "engine_run_log_test.h"
#include "sandbox.h"
#include "tool.h"

namespace {

class LibraryPassTest : public ::testing::Test {
 protected:
  // A linked user with a sync folder holding the given files; the account
  // at the provider is the tag, the user name is made of it unless given.
  std::string Prepare(const std::string& tag, const std::vector<std::string>& files,
                      std::string user = "") {
    if (user.empty()) user = "lp" + std::to_string(getpid()) + tag;
    EXPECT_EQ(0, m_box.Call_In_Child([&] { return Create_User_Config_Folder(user.c_str()); }));
    T_RUN_RESULT_ linked = m_box.Run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --token \"$2\"",
                                      m_box.User_Dir(user), m_box.Bin() + "grive",
                                      "vellora-" + tag});
    EXPECT_EQ(0, linked.status) << linked.err;
    Sandbox::Make_Dirs(Local(user) + "/sub");
    for (const std::string& f : files) Sandbox::Write_File(Local(user) + "/" + f, f);
    return user;
  }
  std::string Local(const std::string& user) { return m_box.Volume() + "/Public/" + user; }
  std::string Log(const std::string& user) {
    return Sandbox::Read_File(m_box.User_Dir(user) + "/grivelog");
  }
  bool Idle(const std::string& user) {
    return m_box.Call_In_Child([&] { return Is_Grive_Idle(user.c_str()); }) == 1;
  }
  // The user's engine processes (the stand-in's subshells carry its command
  // line too), and wrapper runs.
  int Engines(const std::string& user) {
    const std::string engine = m_box.Bin() + "grive --config-dir " + m_box.User_Dir(user);
    int n = 0;
    for (const T_PROCESS_& p : m_box.Processes()) {
      size_t at = p.args.find(engine);
      n += at != std::string::npos &&
           (at + engine.size() == p.args.size() || p.args[at + engine.size()] == ' ');
    }
    return n;
  }
  pid_t Wrapper(const std::string& user) {
    const std::string wrapper = "grivewrap.sh " + user + " ";
    for (const T_PROCESS_& p : m_box.Processes()) {
      if (p.args.find(wrapper) != std::string::npos) return p.pid;
    }
    return 0;
  }
  // Settings that a service start and the page's actions act on.
  void Settle(const std::string& user) {
    Sandbox::Write_File(m_box.User_Dir(user) + "/.config",
                        "[user]\npaused=\"No\"\nfolder=\"/Public/" + user +
                            "\"\nsync=\"upload\"\n");
  }

  Sandbox m_box;
};

TEST_F(LibraryPassTest, LinkAddAndTheFirstPass) {
  std::string user = Prepare("alice", {"a.txt", "sub/b.txt"});
  struct stat st;
  ASSERT_EQ(0, stat(m_box.User_Dir(user).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  Sandbox::Make_Dirs(m_box.Root() + "/cloud/alice");
  Sandbox::Write_File(m_box.Root() + "/cloud/alice/c.txt", "from the cloud");

  std::string local = Local(user);
  EXPECT_GT(m_box.Call_In_Child([&] { return Add_Grive_To_Crontabe(user.c_str(), local.c_str(), "sync"); }),
            0);
  EXPECT_EQ("*/5 * * * * " + user + " '" + m_box.Bin() + "grivewrap.sh' '" + user + "' '" + local +
                "' -U -D # app@vellora\n",
            Sandbox::Read_File(m_box.Crontab()));

  ASSERT_TRUE(Sandbox::Wait_For([&] { return Log(user).find("\nFinished!") != std::string::npos; },
                                30))
      << Log(user);
  EXPECT_TRUE(Is_Finished_Log(Log(user), {"a.txt", "sub/b.txt", "c.txt"}));
  EXPECT_EQ(user + "\n", Sandbox::Read_File(m_box.Root() + "/su.log"));
  EXPECT_EQ("sub/b.txt", Sandbox::Read_File(m_box.Root() + "/cloud/alice/sub/b.txt"));
  EXPECT_EQ("from the cloud", Sandbox::Read_File(local + "/c.txt"));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Idle(user); }));

  EXPECT_EQ(0, m_box.Call_In_Child([&] { return Del_Grive_From_Crontabe(user.c_str()); }));
  EXPECT_EQ("", Sandbox::Read_File(m_box.Crontab()));
}

// bob and bobby, and a name that is part of the sandbox's path and so of
// every engine's command line (as "al" is part of /usr/local): a stop ends
// the one user's engine, and every other pass goes on to its end.
TEST_F(LibraryPassTest, StopEndsOneUsersEngineAndItsWrapperFollows) {
  std::vector<std::string> files = {"f1", "f2", "f3", "f4", "f5", "f6"};
  std::string bob = Prepare("bob", files);
  std::string bobby = Prepare("bobby", files);
  const std::string root = m_box.Root();
  std::string in_path = Prepare("inpath", files, root.substr(root.size() - 6));
  std::vector<std::string> users = {bob, bobby, in_path};
  for (const std::string& user : users) {
    std::string local = Local(user);
    EXPECT_EQ(0, m_box.Call_In_Child([&] { return Start_Grive(user.c_str(), local.c_str(), "upload"); },
                      {{"VELLORA_GRIVE_DELAY", "1"}}));
  }
  for (const std::string& user : users) {
    ASSERT_TRUE(Sandbox::Wait_For([&] { return Log(user).find("\"./f1\"") != std::string::npos; }))
        << user;
    EXPECT_FALSE(Idle(user)) << user;
  }

  EXPECT_EQ(0, m_box.Call_In_Child([&] { return Stop_Grive(bob.c_str()); }));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Idle(bob); })) << "bob's wrapper ends by itself";
  EXPECT_EQ(std::string::npos, Log(bob).find("Finished!"));
  EXPECT_FALSE(Idle(bobby));
  EXPECT_FALSE(Idle(in_path));
  EXPECT_EQ(0, m_box.Call_In_Child([&] { return Stop_Grive(in_path.c_str()); }));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Idle(in_path); }));
  EXPECT_FALSE(Idle(bobby));
  ASSERT_TRUE(
      Sandbox::Wait_For([&] { return Log(bobby).find("\nFinished!") != std::string::npos; }, 30));
  EXPECT_TRUE(Is_Finished_Log(Log(bobby), files));
}

// A folder whose name holds "%" syncs through its schedule line as the
// stand-in cron runs it, which cuts a command at a bare "%" as cron does.
TEST_F(LibraryPassTest, PercentFolderSyncsThroughItsScheduledLine) {
  std::string user = Prepare("pct", {});
  const std::string local = m_box.Volume() + "/Public/100% holiday \\%s";
  Sandbox::Make_Dirs(local);
  Sandbox::Write_File(local + "/first.txt", "first");
  EXPECT_GT(m_box.Call_In_Child([&] { return Add_Grive_To_Crontabe(user.c_str(), local.c_str(), "upload"); }),
            0);
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Log(user).find("\nFinished!") != std::string::npos; },
                                30))
      << Log(user);
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Idle(user); }));
  EXPECT_EQ(std::string::npos, Sandbox::Read_File(m_box.Crontab()).find('%'));

  Sandbox::Write_File(local + "/second.txt", "second");
  T_RUN_RESULT_ due = m_box.Run(
      {std::string(VELLORA_SOURCE_DIR) + "/demo/scheduler.sh", "--at", "2024-01-03 10:05"});
  EXPECT_EQ(0, due.status) << due.err << Sandbox::Read_File(m_box.Path("var/log/scheduler.log"));
  EXPECT_TRUE(Is_Finished_Log(Log(user), {"second.txt"})) << Log(user);
  EXPECT_EQ("second", Sandbox::Read_File(m_box.Root() + "/cloud/pct/second.txt"));
}

}  // namespace

// A wrapper killed in mid pass, even with SIGKILL, takes its engine along:
// no engine goes on outside the queue's bound, the next pass starts, and
// the one that waited for a turn gets it.
TEST_F(LibraryPassTest, AKilledWrapperTakesItsEngineAlong) {
  Sandbox::Write_File(m_box.Root() + "/usr/local/Quessel/vellora/max_passes", "1\n");
  std::vector<std::string> files = {"f1", "f2", "f3", "f4", "f5", "f6"};
  std::string ann = Prepare("ann", files);
  std::string ben = Prepare("ben", files);
  for (const std::string& user : {ann, ben}) {
    std::string local = Local(user);
    EXPECT_EQ(0, m_box.Call_In_Child([&] { return Start_Grive(user.c_str(), local.c_str(), "upload"); },
                      {{"VELLORA_GRIVE_DELAY", "1"}}));
    if (user == ann) {
      ASSERT_TRUE(Sandbox::Wait_For([&] { return Log(ann).find("\"./f1\"") != std::string::npos; }));
    }
  }
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrapper(ben) != 0; }));
  EXPECT_EQ(0, Engines(ben)) << "ben waits for the one turn";
  pid_t wrapper = Wrapper(ann);
  ASSERT_GT(wrapper, 0);
  ASSERT_EQ(0, kill(wrapper, SIGKILL));

  // One engine at most at any time, until ben's pass has begun.
  bool ben_began = false;
  for (int i = 0; i < 100 && !ben_began; ++i) {
    int at_once = (Engines(ann) > 0) + (Engines(ben) > 0);
    EXPECT_LE(at_once, 1);
    ben_began = Log(ben).find("\"./f1\"") != std::string::npos;
    usleep(100 * 1000);
  }
  EXPECT_TRUE(ben_began);
  EXPECT_EQ(0, Engines(ann));
  EXPECT_TRUE(Idle(ann));
  EXPECT_EQ(0, m_box.Call_In_Child([&] { return Stop_Grive(ben.c_str()); }));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Idle(ben); }));

  // The next pass of ann runs whole.
  std::string local = Local(ann);
  EXPECT_EQ(0, m_box.Call_In_Child([&] { return Start_Grive(ann.c_str(), local.c_str(), "upload"); }));
  ASSERT_TRUE(
      Sandbox::Wait_For([&] { return Log(ann).find("\nFinished!") != std::string::npos; }, 30));
}

// An engine whose wrapper is gone (its parent is init) is found by its
// config folder: pause, unlink and the service's stop end it, and "Sync
// now" starts no second pass beside it.
TEST_F(LibraryPassTest, AnEngineWithoutItsWrapperIsStillTheUsersRun) {
  const struct {
    const char* name;
    std::function<void(const std::string& user)> act;
    bool ends;
  } cases[] = {
      {"pause",
       [&](const std::string& user) {
         EXPECT_EQ(Json_Success(), m_box.Cgi("act=paused&paused=true", user).out);
       },
       true},
      {"unlink",
       [&](const std::string& user) {
         EXPECT_EQ(Json_Success(), m_box.Cgi("act=unlink", user).out);
       },
       true},
      {"service stop",
       [&](const std::string&) {
         EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "stop"}).status);
       },
       true},
      {"sync now",
       [&](const std::string& user) {
         EXPECT_NE(Json_Success(), m_box.Cgi("act=run", user).out);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string user = Prepare("lone" + std::to_string(n++), {"f1", "f2", "f3", "f4", "f5", "f6"});
    Settle(user);
    // Started in a subshell that ends at once, as a killed wrapper leaves
    // its engine.
    m_box.Run({"/bin/sh", "-c",
               "cd \"$0\" && (VELLORA_GRIVE_DELAY=2 exec \"$1\" --config-dir \"$2\" -U "
               ">/dev/null 2>&1 </dev/null &)",
               Local(user), m_box.Bin() + "grive", m_box.User_Dir(user)});
    ASSERT_TRUE(Sandbox::Wait_For([&] { return Engines(user) > 0; })) << c.name;
    EXPECT_FALSE(Idle(user)) << c.name << ": a lone engine is a run";
    c.act(user);
    if (c.ends) {
      EXPECT_EQ(0, Engines(user)) << c.name;
      EXPECT_TRUE(Idle(user)) << c.name;
    } else {
      usleep(500 * 1000);
      EXPECT_EQ(0, Wrapper(user)) << c.name << ": no second pass";
      EXPECT_GT(Engines(user), 0) << c.name;
      EXPECT_EQ(0, m_box.Call_In_Child([&] { return Stop_Grive(user.c_str()); }));
      EXPECT_EQ(0, Engines(user)) << c.name;
    }
  }
}
