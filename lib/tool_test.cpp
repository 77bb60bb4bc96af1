#include "tool.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform.h"
#include "sandbox.h"

// The library resolves its paths once per process, so one sandbox root
// serves every test of this program. The programs it drives are replaced by
// recorders: addcron.sh and delcron.sh keep their arguments, grivewrap.sh
// writes one record per run (who runs it, where, on which descriptors, with
// which arguments). Processes that must show in the process list are shell
// scripts named like the engine and the wrapper, in a folder of their own.
namespace {

Sandbox* g_box = nullptr;
std::string g_path;  // PATH as the tests found it

const char RECORD_WRAPPER[] =
    "#!/bin/sh\n"
    "dir=\"$VELLORA_ROOT/runs\"\n"
    "printf '%s\\0' \"$(id -un)\" \"$(pwd)\" \"$(readlink /proc/$$/fd/0)\" "
    "\"$(readlink /proc/$$/fd/1)\" \"$(ps -o sid= -p $$ | tr -d ' ')\" \"$@\" >\"$dir/.run.$$\"\n"
    "mv \"$dir/.run.$$\" \"$dir/run.$$\"\n";
const char RECORD_ADDCRON[] = "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$VELLORA_ROOT/addcron.args\"\n";
const char RECORD_DELCRON[] =
    "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$VELLORA_ROOT/delcron.args\"\n"
    "exit \"${TOOL_TEST_DELCRON_EXIT:-0}\"\n";
// Stays in the process list until it is signalled; a trailing command keeps
// the shell from handing its place to sleep.
const char SLEEPER[] = "#!/bin/sh\nsleep 120\n:\n";

void Write_Program(const std::string& path, const char* text) {
  Sandbox::Write_File(path, text);
  chmod(path.c_str(), 0755);
}

class Tool_Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_box = new Sandbox;
    setenv("VELLORA_ROOT", g_box->Root().c_str(), 1);
    setenv("TOOL_CANARY", g_box->Path("canary").c_str(), 1);
    g_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    Write_Program(g_box->Bin() + "grivewrap.sh", RECORD_WRAPPER);
    Write_Program(g_box->Bin() + "addcron.sh", RECORD_ADDCRON);
    Write_Program(g_box->Bin() + "delcron.sh", RECORD_DELCRON);
    Sandbox::Make_Dirs(g_box->Path("runs"));
    chmod(g_box->Path("runs").c_str(), 0777);
    Sandbox::Make_Dirs(g_box->Path("proc"));
    Write_Program(g_box->Path("proc/grivewrap.sh"), SLEEPER);
    Write_Program(g_box->Path("proc/grive"), SLEEPER);
  }
  void TearDown() override {
    delete g_box;
    g_box = nullptr;
  }
};
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new Tool_Environment);

// A name no other test process uses, so that substring matches of the
// running test and the stop never reach a foreign process.
std::string Unique(const std::string& tag) { return "vt" + std::to_string(getpid()) + tag; }

std::vector<std::string> Split_Nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

struct T_RUN_RECORD_ {
  std::string as_user, cwd, fd0, fd1, session;
  std::vector<std::string> args;
};

// The wrapper run whose first argument is user, once it has written its
// record.
bool Find_Run(const std::string& user, T_RUN_RECORD_& run, double seconds = 15) {
  return Sandbox::Wait_For(
      [&] {
        for (const std::string& name : Sandbox::List_Tree(g_box->Path("runs"))) {
          if (name.compare(0, 4, "run.") != 0) continue;
          std::vector<std::string> f = Split_Nul(Sandbox::Read_File(g_box->Path("runs/" + name)));
          if (f.size() < 6 || f[5] != user) continue;
          run = {f[0], f[1], f[2], f[3], f[4], std::vector<std::string>(f.begin() + 5, f.end())};
          return true;
        }
        return false;
      },
      seconds);
}

std::vector<std::string> Su_Log() {
  std::vector<std::string> names;
  std::string text = Sandbox::Read_File(g_box->Path("su.log"));
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(text.substr(start, end - start));
  }
  return names;
}

bool Su_Logged(const std::string& user) {
  for (const std::string& name : Su_Log()) {
    if (name == user) return true;
  }
  return false;
}

// The words a shell makes of a command line, without running it.
std::vector<std::string> Shell_Words(const std::string& command) {
  T_RUN_RESULT_ r = g_box->Run({"/bin/sh", "-c", "set -- " + command + "; printf '%s\\0' \"$@\""});
  EXPECT_EQ(0, r.status) << r.err;
  return Split_Nul(r.out);
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PATH", (g_box->Root() + "/fakebin:" + g_path).c_str(), 1); }
  void TearDown() override {
    setenv("PATH", g_path.c_str(), 1);
    for (pid_t pid : m_spawned) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts a fake from proc/ in its own process group and waits until the
  // process list can show it under its own command line.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
    std::string path = g_box->Path("proc/" + program);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      std::vector<char*> argv = {const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    m_spawned.push_back(pid);
    std::string proc = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_TRUE(Sandbox::Wait_For([&] {
      return Sandbox::Read_File(proc).find(path) != std::string::npos;
    }));
    return pid;
  }

  // How a spawned fake ended: the signal that ended it, 0 when it still runs
  // after the wait.
  static int Ending_Signal(pid_t pid, double seconds) {
    int status = 0;
    bool ended = Sandbox::Wait_For([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) return 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

  std::vector<pid_t> m_spawned;
};

TEST_F(ToolTest, CreateUserConfigFolder) {
  mode_t mask = umask(022);

  std::string fresh = g_box->Etc() + Unique("new");
  EXPECT_EQ(0, Create_User_Config_Folder(Unique("new").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0777u, st.st_mode & 07777) << "rwx for everyone whatever the mask";
  EXPECT_EQ(022u, umask(022)) << "the caller's mask is restored";

  std::string kept = g_box->Etc() + Unique("old");
  mkdir(kept.c_str(), 0700);
  EXPECT_EQ(0, Create_User_Config_Folder(Unique("old").c_str()));
  ASSERT_EQ(0, stat(kept.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);

  std::string file = g_box->Etc() + Unique("file");
  Sandbox::Write_File(file, "x");
  int found = Is_Folder(file.c_str());
  ASSERT_NE(1, found);
  ASSERT_NE(-2, found);
  EXPECT_EQ(found, Create_User_Config_Folder(Unique("file").c_str()));
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  umask(mask);
}

TEST_F(ToolTest, IsFolderEmpty) {
  std::string base = g_box->Path(Unique("empty"));
  Sandbox::Make_Dirs(base + "/hidden");
  Sandbox::Write_File(base + "/hidden/.only", "");
  Sandbox::Make_Dirs(base + "/none");
  Sandbox::Make_Dirs(base + "/subfolder/inner");
  Sandbox::Write_File(base + "/file", "content");
  struct {
    std::string path;
    int result;
  } cases[] = {
      {base + "/hidden", 1}, {base + "/subfolder", 1}, {base + "/none", 0},
      {base + "/file", 0},   {base + "/missing", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, Is_Folder_Empty(c.path.c_str())) << c.path;
}

TEST_F(ToolTest, IsGriveIdleSeesRunsOfNamesThatBeginWithTheUser) {
  std::string bob = Unique("bob");
  EXPECT_EQ(1, Is_Grive_Idle(bob.c_str())) << "nothing runs";

  pid_t bobby = Spawn("grivewrap.sh", {bob + "by", "/volume1/Public", "-U"});
  EXPECT_EQ(0, Is_Grive_Idle(bob.c_str())) << "bobby's run counts for bob";
  EXPECT_EQ(0, Is_Grive_Idle((bob + "by").c_str()));
  EXPECT_EQ(1, Is_Grive_Idle((bob + "bz").c_str()));

  kill(-bobby, SIGKILL);
  waitpid(bobby, nullptr, 0);
  EXPECT_EQ(1, Is_Grive_Idle(bob.c_str()));

  // A run whose line holds "grep" anywhere is taken for the search itself.
  std::string ann = Unique("ann");
  Spawn("grivewrap.sh", {ann, "/volume1/grep"});
  EXPECT_EQ(1, Is_Grive_Idle(ann.c_str()));
}

TEST_F(ToolTest, StopGriveTerminatesOnlyTheUsersEngines) {
  std::string bob = Unique("bob");
  std::string etc = g_box->Etc();
  pid_t wrapper = Spawn("grivewrap.sh", {bob, "/volume1/Public", "-U"});
  pid_t engine = Spawn("grive", {"--config-dir", etc + bob, "-U"});
  pid_t longer = Spawn("grive", {"--config-dir", etc + bob + "by", "-D"});
  pid_t other = Spawn("grive", {"--config-dir", etc + Unique("carol"), "-D"});
  pid_t with_grep = Spawn("grive", {"--config-dir", etc + bob, "/grep"});

  EXPECT_EQ(0, Stop_Grive(bob.c_str()));
  EXPECT_EQ(SIGTERM, Ending_Signal(engine, 10));
  EXPECT_EQ(SIGTERM, Ending_Signal(longer, 10)) << "a name holding bob's is selected too";
  EXPECT_EQ(0, Ending_Signal(wrapper, 0.3)) << "the wrapper ends by itself";
  EXPECT_EQ(0, Ending_Signal(other, 0));
  EXPECT_EQ(0, Ending_Signal(with_grep, 0));

  EXPECT_EQ(0, Stop_Grive(Unique("nobody").c_str())) << "nothing selected, nothing signalled";
  EXPECT_EQ(0, Ending_Signal(other, 0.3));
  EXPECT_EQ(0, Ending_Signal(wrapper, 0));

  // An empty name would select every user's engines.
  EXPECT_EQ(-1, Stop_Grive(""));
  EXPECT_EQ(-1, Stop_Grive("x\ngrive"));
  EXPECT_EQ(0, Ending_Signal(other, 0.3));
}

// Quotes, $(), backquotes, ";" and blanks: were any of them read by a shell,
// the canary file would appear.
const char HOSTILE[] = "$(touch \"$TOOL_CANARY\")`touch \"$TOOL_CANARY\"`;touch \"$TOOL_CANARY\";'\"";

TEST_F(ToolTest, AddRegistersTheEntryAndRunsTheWrapperOnceAsTheUser) {
  std::string user = Unique("add") + HOSTILE + " x";
  std::string folder = g_box->Volume() + "/Public/My " + HOSTILE + " 100%s %d";
  std::string returns = g_box->Path(Unique("returns"));
  unlink(g_box->Path("addcron.args").c_str());

  pid_t child = Add_Grive_To_Crontabe(user.c_str(), folder.c_str(), "sync");
  // Only the caller gets here; a child that came back would write too.
  std::ofstream(returns, std::ios::app) << getpid() << "\n";
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the intermediate child ends";

  std::vector<std::string> cron = Split_Nul(Sandbox::Read_File(g_box->Path("addcron.args")));
  ASSERT_EQ(3u, cron.size());
  EXPECT_EQ(user, cron[0]);
  EXPECT_EQ("app@vellora", cron[2]);
  const std::string field = "*/5 * * * * ";
  ASSERT_EQ(field, cron[1].substr(0, field.size()));
  std::vector<std::string> words = {g_box->Bin() + "grivewrap.sh", user, folder, "-U", "-D"};
  EXPECT_EQ(words, Shell_Words(cron[1].substr(field.size())));

  T_RUN_RECORD_ run;
  ASSERT_TRUE(Find_Run(user, run));
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), run.args);
  EXPECT_TRUE(Su_Logged(user)) << "run through su as the user";
  EXPECT_EQ("/", run.cwd);
  EXPECT_EQ("/dev/null", run.fd0);
  EXPECT_EQ("/dev/null", run.fd1);
  EXPECT_NE(std::to_string(getsid(0)), run.session) << "detached from the caller's session";

  usleep(200 * 1000);
  EXPECT_EQ(std::to_string(getpid()) + "\n", Sandbox::Read_File(returns));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("canary")));
}

TEST_F(ToolTest, WrapperCommandCarriesTheModeFlagWords) {
  struct {
    const char* mode;
    std::vector<std::string> flags;
  } cases[] = {
      {"upload", {"-U"}}, {"download", {"-D"}}, {"sync", {"-U", "-D"}},
      {"Upload", {}},     {"sync ", {}},        {"", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string user = Unique("mode") + std::to_string(n++);
    std::string folder = g_box->Volume() + "/Public";
    EXPECT_EQ(0, Start_Grive(user.c_str(), folder.c_str(), c.mode));
    T_RUN_RECORD_ run;
    ASSERT_TRUE(Find_Run(user, run)) << c.mode;
    std::vector<std::string> args = {user, folder};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(args, run.args) << "mode \"" << c.mode << "\"";
    EXPECT_EQ("/", run.cwd);
  }
}

TEST_F(ToolTest, NamesThatSuWouldTakeForOptionsRunNothing) {
  std::string user = "-" + Unique("dash");
  unlink(g_box->Path("addcron.args").c_str());
  EXPECT_EQ(-1, Add_Grive_To_Crontabe(user.c_str(), "/volume1/Public", "sync"));
  EXPECT_EQ(0, Start_Grive(user.c_str(), "/volume1/Public", "sync"));
  EXPECT_EQ(0, Start_Grive("", "/volume1/Public", "sync"));
  T_RUN_RECORD_ run;
  EXPECT_FALSE(Find_Run(user, run, 1.0));
  EXPECT_FALSE(Su_Logged(user));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("addcron.args")));
}

TEST_F(ToolTest, DelPassesTheUserAndTagAndGivesTheExitStatus) {
  std::string user = Unique("del") + HOSTILE;
  setenv("TOOL_TEST_DELCRON_EXIT", "3", 1);
  EXPECT_EQ(3, Del_Grive_From_Crontabe(user.c_str()));
  unsetenv("TOOL_TEST_DELCRON_EXIT");
  EXPECT_EQ(0, Del_Grive_From_Crontabe(user.c_str()));
  std::vector<std::string> args = {user, "app@vellora"};
  EXPECT_EQ(args, Split_Nul(Sandbox::Read_File(g_box->Path("delcron.args"))));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("canary")));
}

TEST_F(ToolTest, LinesOverTheLimitAreNeverRun) {
  std::string user = Unique("long");
  std::string long_name(4200, 'n');
  std::string long_folder = g_box->Volume() + "/" + std::string(4080, 'f');
  unlink(g_box->Path("addcron.args").c_str());
  unlink(g_box->Path("delcron.args").c_str());

  std::vector<std::string> etc_before = Sandbox::List_Tree(g_box->Etc());
  EXPECT_EQ(-1, Create_User_Config_Folder(long_name.c_str()));
  EXPECT_EQ(-1, Is_Folder_Empty(long_folder.append(100, 'f').c_str()));
  EXPECT_EQ(-1, Is_Grive_Idle(long_name.c_str()));
  EXPECT_EQ(-1, Stop_Grive(long_name.c_str()));
  EXPECT_EQ(-1, Del_Grive_From_Crontabe(long_name.c_str()));
  // The folder fits a path but not the quoted command lines around it.
  std::string folder = g_box->Volume() + "/" + std::string(3990, 'f');
  EXPECT_EQ(-1, Add_Grive_To_Crontabe(user.c_str(), folder.c_str(), "sync"));
  EXPECT_EQ(0, Start_Grive(user.c_str(), folder.c_str(), "sync"));

  T_RUN_RECORD_ run;
  EXPECT_FALSE(Find_Run(user, run, 1.0));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("addcron.args")));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("delcron.args")));
  EXPECT_EQ(etc_before, Sandbox::List_Tree(g_box->Etc()));
}

// Where the tests run as root, one run goes through the real su to a
// throwaway system account.
TEST_F(ToolTest, RealSuRunsTheWrapperAsTheUser) {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs root and useradd";
  }
  std::string user = Unique("su");
  T_RUN_RESULT_ made = g_box->Run(
      {"/usr/sbin/useradd", "-r", "-M", "-d", "/nonexistent", "-s", "/bin/sh", user});
  ASSERT_EQ(0, made.status) << made.err;
  struct Remove_User {
    std::string name;
    ~Remove_User() { g_box->Run({"/usr/sbin/userdel", name}); }
  } remove_user{user};

  setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
  std::string folder = g_box->Volume() + "/Public";
  pid_t child = Add_Grive_To_Crontabe(user.c_str(), folder.c_str(), "upload");
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  T_RUN_RECORD_ run;
  ASSERT_TRUE(Find_Run(user, run));
  EXPECT_EQ(user, run.as_user);
  EXPECT_EQ((std::vector<std::string>{user, folder, "-U"}), run.args);
  EXPECT_FALSE(Su_Logged(user)) << "the stand-in su was not on PATH";
}

}  // namespace
