#include "tool.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "sandbox.h"

using namespace std::string_literals;

// The library resolves its paths once per process, so one sandbox root
// serves every test of this program. The programs it drives are replaced by
// recorders: addcron.sh and delcron.sh keep their arguments, grivewrap.sh
// writes one record per run (who runs it, where, on which descriptors, with
// which arguments). Processes that must show in the process list are shell
// scripts named like the engine and the wrapper, in a folder of their own.
namespace {

Sandbox* g_box = nullptr;
std::string g_path;  // PATH as the tests found it

// Besides who, where and how: the ignored and blocked signal sets and the
// targets of every open descriptor, as the run found them.
const char RECORD_WRAPPER[] =
    "#!/bin/sh\n"
    "dir=\"$VELLORA_ROOT/runs\"\n"
    "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\n"
    "fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
    "printf '%s\\0' \"$(id -un)\" \"$(pwd)\" \"$(readlink /proc/$$/fd/0)\" "
    "\"$(readlink /proc/$$/fd/1)\" \"$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\" "
    "\"$ign\" \"$blk\" \"$fds\" \"$@\" >\"$dir/.run.$$\"\n"
    "mv \"$dir/.run.$$\" \"$dir/run.$$\"\n";
const char RECORD_ADDCRON[] =
    "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$VELLORA_ROOT/addcron.args\"\n"
    "exit \"${TOOL_TEST_ADDCRON_EXIT:-0}\"\n";
const char RECORD_DELCRON[] =
    "#!/bin/sh\nprintf '%s\\0' \"$@\" >\"$VELLORA_ROOT/delcron.args\"\n"
    "exit \"${TOOL_TEST_DELCRON_EXIT:-0}\"\n";
// Stays in the process list until it is signalled; a trailing command keeps
// the shell from handing its place to sleep.
const char SLEEPER[] = "#!/bin/sh\nsleep 120\n:\n";
// The same, deaf to SIGTERM.
const char STUBBORN[] = "#!/bin/sh\ntrap '' TERM\nsleep 120\n:\n";
// A wrapper run as the real one is shaped: the engine (GRIVE_DIR/grive,
// proc/grive by default) is its child, with the user's config folder on its
// command line (or FAKE_CONF). The engine's pid goes to engines/USER, and how it ended to
// engines/USER.status once the wrapper has waited for it.
const char FAKE_WRAPPER[] =
    "#!/bin/sh\n"
    "out=\"$VELLORA_ROOT/engines/$1\"\n"
    "\"${GRIVE_DIR:-${0%/*}}/grive\" --config-dir \"${FAKE_CONF:-$VELLORA_ROOT/usr/local/Quessel/vellora/etc/$1}\" &\n"
    "echo $! >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
    "wait $!\n"
    "echo $? >\"$out.status\"\n";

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
    Sandbox::Make_Dirs(g_box->Path("proc/stubborn"));
    Sandbox::Make_Dirs(g_box->Path("engines"));
    chmod(g_box->Path("engines").c_str(), 0777);
    Write_Program(g_box->Path("proc/grivewrap.sh"), FAKE_WRAPPER);
    Write_Program(g_box->Path("proc/grive"), SLEEPER);
    Write_Program(g_box->Path("proc/stubborn/grive"), STUBBORN);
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
  std::string as_user, cwd, fd0, fd1, session, sig_ignored, sig_blocked, fds;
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
          if (f.size() < 9 || f[8] != user) continue;
          run = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                 std::vector<std::string>(f.begin() + 8, f.end())};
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
std::vector<std::string> Shell_Words(const std::string& command,
                                     const std::vector<std::string>& shell = {"/bin/sh"}) {
  std::vector<std::string> argv = shell;
  argv.insert(argv.end(), {"-c", "set -- " + command + "; printf '%s\\0' \"$@\""});
  T_RUN_RESULT_ r = g_box->Run(argv);
  EXPECT_EQ(0, r.status) << r.err;
  return Split_Nul(r.out);
}

// A process's state letter, 'X' when it is gone.
char State_Of(pid_t pid) {
  std::string stat = Sandbox::Read_File("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}
// One look: a zombie may be reaped between two.
bool Has_Ended(pid_t pid) {
  char state = State_Of(pid);
  return state == 'X' || state == 'Z';
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PATH", (g_box->Root() + "/fakebin:" + g_path).c_str(), 1); }
  void TearDown() override {
    setenv("PATH", g_path.c_str(), 1);
    // Only a group whose leader is still ours (not yet reaped) is signalled:
    // a reaped leader's number may already be another process's.
    for (pid_t pid : m_spawned) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts a fake from proc/ in its own process group, as the given account
  // where uid is not -1, and waits until /proc shows it under its own
  // command line.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, uid_t uid = (uid_t)-1,
              gid_t gid = (gid_t)-1) {
    std::string path = g_box->Path("proc/" + program);
    // A run is known by the app's own wrapper path: the fake wrapper is read
    // by a shell whose $0 is that path, as when the real one runs.
    const bool wrapper = program == "grivewrap.sh";
    std::string fake = path;
    if (wrapper) path = g_box->Bin() + program;
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      if (uid != (uid_t)-1 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      if (wrapper) {
        setenv("FAKE_WRAPPER", fake.c_str(), 1);
        setenv("GRIVE_DIR", g_box->Path("proc").c_str(), 0);
        std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                   const_cast<char*>(". \"$FAKE_WRAPPER\""),
                                   const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/bin/sh", argv.data());
        _exit(127);
      }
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

  // A fake wrapper run of user with its engine as a child; the engine's pid.
  pid_t Spawn_Run(const std::string& user, const std::map<std::string, std::string>& env = {},
                  uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1) {
    std::string record = g_box->Path("engines/" + user);
    unlink(record.c_str());
    unlink((record + ".status").c_str());
    Spawn("grivewrap.sh", {user, "/volume1/Public", "-U"}, env, uid, gid);
    EXPECT_TRUE(Sandbox::Wait_For([&] { return !Sandbox::Read_File(record).empty(); }));
    pid_t engine = atoi(Sandbox::Read_File(record).c_str());
    std::string proc = "/proc/" + std::to_string(engine) + "/cmdline";
    EXPECT_TRUE(Sandbox::Wait_For([&] {
      return Sandbox::Read_File(proc).find("/grive\0--config-dir"s) != std::string::npos;
    }));
    return engine;
  }

  // How the user's fake engine ended as its wrapper saw it ("143" for
  // SIGTERM, "137" for SIGKILL); empty while the wrapper still waits.
  static std::string Engine_Status(const std::string& user, double seconds = 10) {
    std::string path = g_box->Path("engines/" + user + ".status");
    Sandbox::Wait_For([&] { return !Sandbox::Read_File(path).empty(); }, seconds);
    std::string status = Sandbox::Read_File(path);
    return status.empty() ? status : status.substr(0, status.size() - 1);
  }

  // How a spawned fake ended: the signal that ended it, -1 for a normal
  // exit, 0 when it still runs after the wait.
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
  // The folder is the user's alone, whatever mask the caller has.
  for (mode_t caller_mask : {0000, 0022, 0777}) {
    std::string name = Unique("new") + std::to_string(caller_mask);
    umask(caller_mask);
    EXPECT_EQ(0, Create_User_Config_Folder(name.c_str()));
    EXPECT_EQ(caller_mask, umask(022)) << "the caller's mask stays";
    struct stat st;
    ASSERT_EQ(0, stat((g_box->Etc() + name).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "mask " << caller_mask;
    EXPECT_EQ(geteuid(), st.st_uid) << "no account of that name: the caller keeps it";
  }

  std::string kept = g_box->Etc() + Unique("old");
  mkdir(kept.c_str(), 0755);
  EXPECT_EQ(0, Create_User_Config_Folder(Unique("old").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(kept.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777) << "an existing folder is left as it is";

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

// Names that begin another user's name, and names that are part of the
// install path and so of every engine's command line (the sandbox's random
// part stands for /usr/local/...): each user sees and stops its own run
// alone.
TEST_F(ToolTest, UsersNeverSeeOrStopEachOthersRuns) {
  const std::string root = g_box->Root();
  const std::string bob = Unique("bob"), bobby = bob + "by";
  const std::string in_path = root.substr(root.size() - 10);  // "sbx-XXXXXX"
  const std::string in_in_path = root.substr(root.size() - 6);
  ASSERT_NE(std::string::npos, (g_box->Etc() + bob).find(in_path));
  for (const std::string& user : {bob, bobby, in_path, in_in_path}) {
    EXPECT_EQ(1, Is_Grive_Idle(user.c_str())) << user;
  }

  pid_t bobby_engine = Spawn_Run(bobby);
  pid_t path_engine = Spawn_Run(in_path);
  EXPECT_EQ(1, Is_Grive_Idle(bob.c_str())) << "bobby's run is no run of bob";
  EXPECT_EQ(0, Is_Grive_Idle(bobby.c_str()));
  EXPECT_EQ(0, Is_Grive_Idle(in_path.c_str()));
  EXPECT_EQ(1, Is_Grive_Idle(in_in_path.c_str()));

  EXPECT_EQ(0, Stop_Grive(bob.c_str())) << "nothing of bob's runs: nothing signalled";
  EXPECT_EQ(0, Stop_Grive(in_in_path.c_str()));
  EXPECT_FALSE(Has_Ended(bobby_engine));
  EXPECT_FALSE(Has_Ended(path_engine));

  pid_t bob_wrapper_engine = Spawn_Run(bob);
  pid_t bob_wrapper = m_spawned.back();
  // An engine with bob's config folder is bob's, whoever started it (a
  // wrapper that was killed leaves it to init); one with a folder of that
  // name elsewhere is not.
  pid_t loose = Spawn("grive", {"--config-dir", g_box->Etc() + bob});
  pid_t elsewhere = Spawn("grive", {"--config-dir", g_box->Path("etc/" + bob)});
  EXPECT_EQ(0, Is_Grive_Idle(bob.c_str()));
  EXPECT_EQ(0, Stop_Grive(bob.c_str()));
  EXPECT_TRUE(Has_Ended(loose));
  EXPECT_FALSE(Has_Ended(elsewhere));
  EXPECT_TRUE(Has_Ended(bob_wrapper_engine)) << "Stop_Grive returns once the engine has ended";
  EXPECT_EQ("143", Engine_Status(bob)) << "SIGTERM";
  EXPECT_EQ(-1, Ending_Signal(bob_wrapper, 10)) << "the wrapper is not signalled, it ends";
  EXPECT_EQ(1, Is_Grive_Idle(bob.c_str()));
  EXPECT_FALSE(Has_Ended(bobby_engine));
  EXPECT_FALSE(Has_Ended(path_engine));

  EXPECT_EQ(0, Stop_Grive(in_path.c_str()));
  EXPECT_EQ("143", Engine_Status(in_path));
  EXPECT_FALSE(Has_Ended(bobby_engine));
  EXPECT_EQ(0, Is_Grive_Idle(bobby.c_str()));

  EXPECT_EQ(-1, Stop_Grive(""));
  EXPECT_EQ(-1, Is_Grive_Idle(nullptr));
  EXPECT_FALSE(Has_Ended(bobby_engine));
}

// The wrapper as the appliance's shell or cron may start it: by its path,
// through an interpreter, under a path of its own; "grep" in its line is
// no longer taken for the search.
// A wrapper command is one line of at most 4095 characters: its arguments
// are read whole up to that, and a longer list is nobody's run.
TEST_F(ToolTest, IsGriveIdleReadsTheArgumentsWhole) {
  std::string ann = Unique("ann"), bea = Unique("bea");
  Spawn("grivewrap.sh", {ann, "/volume1/grep/" + std::string(3900, 'f')});
  EXPECT_EQ(0, Is_Grive_Idle(ann.c_str()));
  EXPECT_EQ(1, Is_Grive_Idle((ann + " ").c_str()));
  // Its engine names a config folder of no user, so that the wrapper alone
  // is judged.
  Spawn("grivewrap.sh", {bea, "/volume1/grep/" + std::string(70000, 'f')},
        {{"FAKE_CONF", g_box->Path("elsewhere")}});
  EXPECT_EQ(1, Is_Grive_Idle(bea.c_str()));
}

TEST_F(ToolTest, StopGriveKillsAnEngineThatIgnoresSigterm) {
  std::string user = Unique("deaf");
  pid_t engine = Spawn_Run(user, {{"GRIVE_DIR", g_box->Path("proc/stubborn")}});
  EXPECT_EQ(0, Stop_Grive(user.c_str()));
  EXPECT_TRUE(Has_Ended(engine)) << "Stop_Grive returns once the engine has ended";
  EXPECT_EQ("137", Engine_Status(user)) << "SIGKILL";
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
// Makes one system call of this process fail with err from now on, as a
// seccomp filter of a service manager or a container does. False when the
// kernel (or an emulator) takes no filter.
bool Fail_Syscall(long nr, int err) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)err & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where no pidfd can be had or used, the engine is still stopped, by kill
// after the identity check.
TEST_F(ToolTest, StopGriveStopsTheEngineWhenPidfdsFail) {
  const struct {
    const char* name;
    long nr;
    int err;
  } cases[] = {
      {"open EPERM", SYS_pidfd_open, EPERM},
      {"open EMFILE", SYS_pidfd_open, EMFILE},
      {"send EPERM", SYS_pidfd_send_signal, EPERM},
  };
  for (const auto& c : cases) {
    std::string user = Unique("seccomp");
    pid_t engine = Spawn_Run(user);
    pid_t stopper = fork();
    if (stopper == 0) {
      if (!Fail_Syscall(c.nr, c.err)) _exit(77);
      _exit(Stop_Grive(user.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(stopper, waitpid(stopper, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.name;
    EXPECT_TRUE(Has_Ended(engine)) << c.name;
    EXPECT_EQ("143", Engine_Status(user)) << c.name << ": SIGTERM, not the SIGKILL after the wait";
  }
}
#endif

// Quotes, $(), backquotes, ";" and blanks: were any of them read by a shell,
// the canary file would appear.
const char HOSTILE[] = "$(touch \"$TOOL_CANARY\")`touch \"$TOOL_CANARY\"`;touch \"$TOOL_CANARY\";'\"";

TEST_F(ToolTest, AddRegistersTheEntryAndRunsTheWrapperOnceAsTheUser) {
  std::string user = Unique("add") + HOSTILE + " x";
  std::string folder = g_box->Volume() + "/Public/My " + HOSTILE + " 100%s %d";
  std::string returns = g_box->Path(Unique("returns"));
  unlink(g_box->Path("addcron.args").c_str());
  // What the caller holds must not reach the run: a lock on an inherited
  // descriptor, an ignored SIGTERM (the run could not be stopped), a blocked
  // signal.
  std::string lock = g_box->Path(Unique("held.lock"));
  int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  struct sigaction ignore = {}, old_term = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);

  pid_t child = Add_Grive_To_Crontabe(user.c_str(), folder.c_str(), "sync");
  // Only the caller gets here; a child that came back would write too.
  std::ofstream(returns, std::ios::app) << getpid() << "\n";
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_GT(child, 0);
  // The intermediate child ended as it detached and was collected: no
  // finished process is left to the caller.
  errno = 0;
  EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno) << "the intermediate child is left unreaped";

  std::vector<std::string> cron = Split_Nul(Sandbox::Read_File(g_box->Path("addcron.args")));
  ASSERT_EQ(3u, cron.size());
  EXPECT_EQ(user, cron[0]);
  EXPECT_EQ("app@vellora", cron[2]);
  const std::string field = "*/5 * * * * ";
  ASSERT_EQ(field, cron[1].substr(0, field.size()));
  std::vector<std::string> words = {g_box->Bin() + "grivewrap.sh", user, folder, "-U", "-D"};
  EXPECT_EQ(words, Shell_Words(cron[1].substr(field.size())));
  EXPECT_EQ(std::string::npos, cron[1].find('%')) << "cron would cut the line at a %";

  T_RUN_RECORD_ run;
  ASSERT_TRUE(Find_Run(user, run));
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), run.args);
  EXPECT_TRUE(Su_Logged(user)) << "run through su as the user";
  EXPECT_EQ("/", run.cwd);
  EXPECT_EQ("/dev/null", run.fd0);
  EXPECT_EQ("/dev/null", run.fd1);
  EXPECT_NE(std::to_string(getsid(0)), run.session) << "detached from the caller's session";
  // The shell may ignore signals of its own (BusyBox's ash ignores SIGQUIT),
  // never the caller's.
  auto has = [](const std::string& hex_set, int sig) {
    return (strtoull(hex_set.c_str(), nullptr, 16) >> (sig - 1)) & 1;
  };
  EXPECT_FALSE(has(run.sig_ignored, SIGTERM)) << run.sig_ignored;
  EXPECT_FALSE(has(run.sig_blocked, SIGUSR1)) << run.sig_blocked;
  EXPECT_EQ(std::string::npos, run.fds.find(lock)) << run.fds;
  close(held);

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

// Values that cron or the crontab's line would change: the schedule line
// holds no "%" and no line break, and every shell that cron may hand it to
// (dash, BusyBox ash, bash) makes the same words of it.
TEST_F(ToolTest, ScheduleLineCarriesAnyFolderWhole) {
  std::vector<std::vector<std::string>> shells = {{"/bin/sh"}};
  if (access("/usr/bin/busybox", X_OK) == 0) shells.push_back({"/usr/bin/busybox", "sh"});
  if (access("/bin/bash", X_OK) == 0) shells.push_back({"/bin/bash"});
  const std::string base = g_box->Volume() + "/Public/";
  const std::string folders[] = {
      base + "100% holiday", base + "a\\b\\", base + "%%%", base + "x\ny %s",
      base + "'%'\"$(id)\"`id`", base + "tab\there\r", base + "\\045 100%1\x7f",
      base + "%", base + "\xc3\xa9t\xc3\xa9 50%",
  };
  int n = 0;
  for (const std::string& folder : folders) {
    std::string user = Unique("pct") + std::to_string(n++);
    unlink(g_box->Path("addcron.args").c_str());
    pid_t child = Add_Grive_To_Crontabe(user.c_str(), folder.c_str(), "upload");
    ASSERT_GT(child, 0) << folder;
    std::vector<std::string> cron = Split_Nul(Sandbox::Read_File(g_box->Path("addcron.args")));
    ASSERT_EQ(3u, cron.size());
    const std::string& line = cron[1];
    EXPECT_EQ(std::string::npos, line.find_first_of("%\n\r")) << line;
    std::vector<std::string> words = {g_box->Bin() + "grivewrap.sh", user, folder, "-U"};
    for (const auto& shell : shells) {
      EXPECT_EQ(words, Shell_Words(line.substr(12), shell)) << shell[0] << ": " << line;
    }
    // The immediate run gets the folder as it is.
    T_RUN_RECORD_ run;
    ASSERT_TRUE(Find_Run(user, run));
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), run.args);
  }

  // A command substitution drops the line feeds at its end: such a name
  // cannot be scheduled, and nothing is run.
  std::string user = Unique("pctlf");
  unlink(g_box->Path("addcron.args").c_str());
  EXPECT_EQ(-2, Add_Grive_To_Crontabe(user.c_str(), (base + "50%\n").c_str(), "upload"));
  T_RUN_RECORD_ run;
  EXPECT_FALSE(Find_Run(user, run, 1.0));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("addcron.args")));
}

TEST_F(ToolTest, AddStartsNoRunWhenTheScheduleCannotBeChanged) {
  for (const char* exit_status : {"1", "127"}) {
    std::string user = Unique("nocron") + exit_status;
    setenv("TOOL_TEST_ADDCRON_EXIT", exit_status, 1);
    EXPECT_EQ(-2, Add_Grive_To_Crontabe(user.c_str(), "/volume1/Public", "sync")) << exit_status;
    unsetenv("TOOL_TEST_ADDCRON_EXIT");
    T_RUN_RECORD_ run;
    EXPECT_FALSE(Find_Run(user, run, 1.0));
    EXPECT_FALSE(Su_Logged(user));
  }
}

// su would take a name beginning with "-" for an option, and no pass ever
// goes as root. Any other account runs, whatever its id: appliances number
// their users from 500 up.
TEST_F(ToolTest, NamesThatMustNotRunRunNothing) {
  for (const std::string& user : {"-" + Unique("dash"), std::string("root")}) {
    if (user[0] != '-' && getpwnam(user.c_str()) == nullptr) continue;
    unlink(g_box->Path("addcron.args").c_str());
    EXPECT_EQ(-1, Add_Grive_To_Crontabe(user.c_str(), "/volume1/Public", "sync")) << user;
    EXPECT_EQ(-1, Start_Grive(user.c_str(), "/volume1/Public", "sync"));
    T_RUN_RECORD_ run;
    EXPECT_FALSE(Find_Run(user, run, 1.0)) << user;
    EXPECT_FALSE(Su_Logged(user)) << user;
    EXPECT_FALSE(Sandbox::Exists(g_box->Path("addcron.args"))) << user;
  }
  EXPECT_EQ(-1, Start_Grive("", "/volume1/Public", "sync"));
  if (getpwnam("daemon") != nullptr) {
    pid_t child = Add_Grive_To_Crontabe("daemon", "/volume1/Public", "sync");
    ASSERT_GT(child, 0) << "an account with a low id is no reason to refuse";
    waitpid(child, nullptr, 0);
    T_RUN_RECORD_ run;
    EXPECT_TRUE(Find_Run("daemon", run));
  }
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
  EXPECT_EQ(-1, Start_Grive(user.c_str(), folder.c_str(), "sync"));

  T_RUN_RECORD_ run;
  EXPECT_FALSE(Find_Run(user, run, 1.0));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("addcron.args")));
  EXPECT_FALSE(Sandbox::Exists(g_box->Path("delcron.args")));
  EXPECT_EQ(etc_before, Sandbox::List_Tree(g_box->Etc()));
}

// Where the tests run as root, a throwaway user account shows what the
// account changes: the real su switches to it, the config folder is given
// to it, and a run counts as the user's only when it runs as it.
TEST_F(ToolTest, RealAccountOwnsItsFolderAndRuns) {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs root and useradd";
  }
  std::string user = Unique("su");
  T_RUN_RESULT_ made =
      g_box->Run({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/bin/sh", user});
  ASSERT_EQ(0, made.status) << made.err;
  struct Remove_User {
    std::string name;
    // -f: the account's runs spawned here are still ending when this runs,
    // and a plain userdel refuses an account with processes.
    ~Remove_User() { g_box->Run({"/usr/sbin/userdel", "-f", name}); }
  } remove_user{user};
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(nullptr, pw);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;

  EXPECT_EQ(0, Create_User_Config_Folder(user.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat((g_box->Etc() + user).c_str(), &st));
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(gid, st.st_gid);
  EXPECT_EQ(0700u, st.st_mode & 07777);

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

  // A process of another account that carries the user's name is no run
  // of the user's, and its engine is not the user's to stop.
  pid_t foreign = Spawn_Run(user);
  EXPECT_EQ(1, Is_Grive_Idle(user.c_str()));
  pid_t own = Spawn_Run(user, {}, uid, gid);
  EXPECT_EQ(0, Is_Grive_Idle(user.c_str()));
  EXPECT_EQ(0, Stop_Grive(user.c_str()));
  EXPECT_TRUE(Has_Ended(own));
  EXPECT_EQ("143", Engine_Status(user));
  EXPECT_FALSE(Has_Ended(foreign));
}

}  // namespace
