// The whole system with real appliance users: throwaway accounts whose names
// are prefixes of each other ("bob", "bobby") and pieces of the install path
// ("al" in /usr/local, "lora" in vellora), their passes started through the
// real su with the stand-in engine in slow mode. Each user's pass, status and
// files are that user's alone.
//
// Needs root (useradd, su); skipped otherwise. The accounts bear a mark in
// their comment field: leftovers of an aborted run are removed at the start,
// an account of that name without the mark is never touched.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"
#include "tool.h"
#include "clock.h"

namespace {

const char MARK[] = "vellora real-users test";
const char SYSTEM_PATH[] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
const uid_t LOW_UID = 500;

struct T_ACCOUNT_ {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs a program as root outside any sandbox, its output dropped.
int Run_Quiet(const std::vector<std::string>& argv) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& s : copy) args.push_back(&s[0]);
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<pid_t> Pids_Of_Uid(uid_t uid) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    struct stat st;
    if (pid > 1 && stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0 &&
        st.st_uid == uid) {
      pids.push_back(pid);
    }
  }
  closedir(d);
  return pids;
}

// Everything a test account still runs goes before the account does:
// userdel refuses an account that has processes.
void Kill_Uid(uid_t uid) {
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> left = Pids_Of_Uid(uid);
    if (left.empty()) return;
    for (pid_t pid : left) {
      Sandbox::Signal_If(pid, SIGKILL, [&] {
        struct stat st;
        return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid;
      });
    }
    usleep(50 * 1000);
  }
}

// Removes an account made by this test. False, with the reason, when an
// account of that name exists that this test did not make.
bool Remove_Marked_Account(const std::string& name, std::string& why) {
  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return true;
  if (strcmp(pw->pw_gecos, MARK) != 0) {
    why = "an account \"" + name + "\" exists that this test did not make";
    return false;
  }
  uid_t uid = pw->pw_uid;
  Kill_Uid(uid);
  if (Run_Quiet({"/usr/sbin/userdel", name}) != 0) {
    why = "userdel " + name + " failed";
    return false;
  }
  return true;
}

// The throwaway accounts, removed when the object goes, also after a failed
// assertion; leftovers of an earlier aborted run are removed first.
class T_TEST_ACCOUNTS_ {
 public:
  // An account listed in uids gets that user id; the others whatever
  // useradd gives an ordinary user.
  bool Make(const std::vector<std::string>& names, std::string& why,
            const std::map<std::string, uid_t>& uids = {}) {
    // ctest's resource lock holds within one ctest run; builds tested side
    // by side share the accounts too, so the names are also locked for the
    // machine. The wait is bounded by the test's own timeout.
    m_lock = open("/run/vellora-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0) {
      why = "cannot lock /run/vellora-test-accounts.lock";
      return false;
    }
    for (const std::string& name : names) {
      if (!Remove_Marked_Account(name, why)) return false;
    }
    for (const std::string& name : names) {
      std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-d", "/nonexistent",
                                       "-s", "/bin/sh", "-c", MARK};
      auto uid = uids.find(name);
      if (uid != uids.end()) argv.insert(argv.end(), {"-u", std::to_string(uid->second)});
      argv.push_back(name);
      if (Run_Quiet(argv) != 0) {
        why = "useradd " + name + " failed";
        return false;
      }
      m_made.push_back(name);
      struct passwd* pw = getpwnam(name.c_str());
      if (pw == nullptr || (uid != uids.end() && pw->pw_uid != uid->second)) {
        why = "no account " + name + " with the uid asked for";
        return false;
      }
      m_accounts[name] = {name, pw->pw_uid, pw->pw_gid};
    }
    return true;
  }
  ~T_TEST_ACCOUNTS_() {
    std::string why;
    for (const std::string& name : m_made) Remove_Marked_Account(name, why);
    if (m_lock >= 0) close(m_lock);
  }
  const T_ACCOUNT_& operator[](const std::string& name) const { return m_accounts.at(name); }

 private:
  int m_lock = -1;
  std::vector<std::string> m_made;
  std::map<std::string, T_ACCOUNT_> m_accounts;
};

std::string Cmdline(pid_t pid) {
  std::string cmd = Sandbox::Read_File("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

pid_t Parent_Of(pid_t pid) {
  // "pid (comm) state ppid ...": comm may hold blanks and ")".
  std::string stat = Sandbox::Read_File("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  return (pid_t)atoi(stat.c_str() + std::min(stat.size(), close + 4));
}

class RealUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: makes system accounts and runs su";
    std::string why;
    // vapal is numbered as many appliances number their first user, below
    // the range that Debian's login.defs gives ordinary users.
    std::vector<std::string> names = Names();
    if (With_Low_Uid()) {
      m_low_uid_free = getpwuid(LOW_UID) == nullptr || getpwnam("vapal") != nullptr;
      if (m_low_uid_free) names.push_back("vapal");
    }
    ASSERT_TRUE(m_accounts.Make(names, why, {{"vapal", LOW_UID}})) << why;
    // The real su, not the stand-in: nothing of the sandbox on PATH.
    m_box.Set_Env("PATH", SYSTEM_PATH);
    unlink(m_box.Path("fakebin/su").c_str());
    // Each account's cloud drive belongs to it: the engine runs as the user.
    Sandbox::Make_Dirs(m_box.Path("cloud"));
  }

  virtual std::vector<std::string> Names() const { return {"al", "lora", "bob", "bobby"}; }
  virtual bool With_Low_Uid() const { return true; }

  const T_ACCOUNT_& Account(const std::string& user) const { return m_accounts[user]; }

  void Give(const std::string& path, const std::string& user) {
    ASSERT_EQ(0, chown(path.c_str(), Account(user).uid, Account(user).gid)) << path;
  }

  // A linked user whose sync folder /Public/<user> holds `files` files; the
  // folder choice starts the first pass, slowed to `delay` seconds a file.
  void Link_And_Start(const std::string& user, int files, int delay) {
    std::string local = m_box.Volume() + "/Public/" + user;
    Sandbox::Make_Dirs(local);
    Give(local, user);
    for (int i = 0; i < files; ++i) {
      std::string file = local + "/f" + std::to_string(i);
      Sandbox::Write_File(file, "");
      Give(file, user);
    }
    std::string cloud = m_box.Path("cloud/" + user);
    Sandbox::Make_Dirs(cloud);
    Give(cloud, user);

    std::string status = m_box.Cgi("act=status", user).out;
    ASSERT_NE(status.find("\"success\": true"), std::string::npos) << status;
    ASSERT_EQ(m_box.Cgi(Query("token", {{"token", "vellora-" + user}, {"name", user},
                                        {"callback", "cb"}}),
                        user)
                  .out,
              SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")");
    m_box.Set_Env("VELLORA_GRIVE_DELAY", std::to_string(delay));
    EXPECT_EQ(m_box.Cgi(Query("folder", {{"folder", "/Public/" + user}, {"sync", "upload"}}), user)
                  .out,
              Json_Success());
    m_box.Unset_Env("VELLORA_GRIVE_DELAY");
  }

  std::string Status(const std::string& user) {
    return Member(m_box.Cgi("act=status", user).out, "status");
  }

  void Pause(const std::string& user) {
    EXPECT_EQ(m_box.Cgi("act=paused&paused=true", user).out, Json_Success()) << user;
  }

  std::string Log(const std::string& user) {
    return Sandbox::Read_File(m_box.User_Dir(user) + "/grivelog");
  }

  // The process of the user's account whose command line runs the given
  // program of the sandbox, 0 when there is none. The engine's line holds
  // "grive" and a blank; the wrapper's "grivewrap.sh". A script's subshells
  // carry its command line too: the one wanted is the one whose parent
  // does not.
  pid_t Process_Of(const std::string& user, const std::string& program) {
    std::string wanted = m_box.Bin() + program;
    std::vector<pid_t> found;
    for (pid_t pid : Pids_Of_Uid(Account(user).uid)) {
      if (Cmdline(pid).find(wanted) != std::string::npos) found.push_back(pid);
    }
    for (pid_t pid : found) {
      if (std::find(found.begin(), found.end(), Parent_Of(pid)) == found.end()) return pid;
    }
    return 0;
  }
  pid_t Engine_Of(const std::string& user) { return Process_Of(user, "grive "); }
  pid_t Wrapper_Of(const std::string& user) { return Process_Of(user, "grivewrap.sh"); }

  // The library settles its root on its first call: every call runs in a
  // child of its own, with the sandbox's root and the system PATH.
  int Is_Idle(const std::string& user) {
    return m_box.Call_In_Child([&] { return Is_Grive_Idle(user.c_str()); });
  }

  // A pass under way: the engine runs as the user and has begun its files.
  bool Pass_Running(const std::string& user) {
    return Engine_Of(user) != 0 && Wrapper_Of(user) != 0 &&
           Log(user).find("upload \"") != std::string::npos;
  }
  bool Pass_Gone(const std::string& user) { return Engine_Of(user) == 0 && Wrapper_Of(user) == 0; }

  // The config folder is the user's alone: the folder 0700 and every file
  // in it 0600, all owned by the user's account.
  void Expect_Own_Folder(const std::string& user) {
    SCOPED_TRACE(user);
    std::string dir = m_box.User_Dir(user);
    struct stat st;
    ASSERT_EQ(0, lstat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Account(user).uid, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    std::vector<std::string> names = Sandbox::List_Tree(dir);
    EXPECT_NE(std::find(names.begin(), names.end(), ".grive"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), ".config"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "grivelog"), names.end());
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      ASSERT_EQ(0, lstat((dir + "/" + name).c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(Account(user).uid, st.st_uid);
      EXPECT_EQ(0600u, st.st_mode & 07777);
    }
  }

  // Runs a shell command as the user through the real su.
  int As(const std::string& user, const std::string& command) {
    return m_box.Run({"/bin/su", user, "-c", command}).status;
  }

  Sandbox m_box;
  T_TEST_ACCOUNTS_ m_accounts;
  bool m_low_uid_free = false;
};

TEST_F(RealUsersTest, EachPauseStopsOnlyItsOwnUsersPass) {
  // bob's pass has nothing to send and ends at once; the others run long.
  Link_And_Start("bob", 0, 0);
  for (const char* user : {"al", "lora", "bobby"}) Link_And_Start(user, 40, 2);
  for (const char* user : {"al", "lora", "bobby"}) {
    ASSERT_TRUE(Sandbox::Wait_For([&] { return Pass_Running(user); }, 30)) << user << Log(user);
  }
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Pass_Gone("bob"); }, 30));
  ASSERT_NE(Log("bob").find("Finished!"), std::string::npos) << Log("bob");

  std::vector<std::string> running = {"al", "lora", "bobby"};
  std::map<std::string, pid_t> engine;
  for (const std::string& user : running) engine[user] = Engine_Of(user);
  std::vector<std::string> stopped = {"bob"};

  // bob, al and lora pause in turn; after each pause every other pass
  // still runs in the same engine, and the paused users show no run.
  for (const std::string victim : {"bob", "al", "lora"}) {
    SCOPED_TRACE("after pausing " + victim);
    Pause(victim);
    running.erase(std::remove(running.begin(), running.end(), victim), running.end());
    if (std::find(stopped.begin(), stopped.end(), victim) == stopped.end()) {
      stopped.push_back(victim);
    }
    EXPECT_TRUE(Sandbox::Wait_For([&] { return Pass_Gone(victim); }, 10)) << victim;
    for (const std::string& user : running) {
      EXPECT_EQ(engine[user], Engine_Of(user)) << user << "'s engine was stopped";
      EXPECT_EQ("sync", Status(user)) << user;
      EXPECT_EQ(0, Is_Idle(user)) << user;
    }
    for (const std::string& user : stopped) {
      EXPECT_NE("sync", Status(user)) << user;
      EXPECT_EQ(1, Is_Idle(user)) << user;
    }
  }
  // Only bobby's pass runs now, and it goes on sending files.
  size_t sent = Log("bobby").size();
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Log("bobby").size() > sent; }, 10)) << Log("bobby");
  EXPECT_EQ(std::string::npos, Log("al").find("Finished!"));
  EXPECT_EQ(std::string::npos, Log("lora").find("Finished!"));

  // It ends by bobby's own pause, unfinished.
  Pause("bobby");
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Pass_Gone("bobby"); }, 10));
  EXPECT_EQ(std::string::npos, Log("bobby").find("Finished!"));
  EXPECT_EQ(1, Is_Idle("bobby"));

  for (const char* user : {"al", "lora", "bob", "bobby"}) Expect_Own_Folder(user);
  EXPECT_FALSE(Sandbox::Exists(m_box.Path("su.log"))) << "the stand-in su ran";
}

TEST_F(RealUsersTest, ConfigFoldersAreTheirUsersAlone) {
  for (const char* user : {"al", "lora", "bob", "bobby"}) Link_And_Start(user, 2, 0);
  for (const char* user : {"al", "lora", "bob", "bobby"}) {
    ASSERT_TRUE(Sandbox::Wait_For(
        [&] { return Pass_Gone(user) && Log(user).find("Finished!") != std::string::npos; }, 30))
        << user << Log(user);
    // The pass ran as the user: it sent the user's files to the account.
    EXPECT_TRUE(Sandbox::Exists(m_box.Path("cloud/" + std::string(user) + "/f1"))) << user;
  }
  // A pause rewrites the settings; they stay the user's.
  Pause("bobby");
  for (const char* user : {"al", "lora", "bob", "bobby"}) Expect_Own_Folder(user);

  // The owner reads its own files (so su works); nobody else reads, lists
  // or writes into them.
  std::string bobby = m_box.User_Dir("bobby");
  EXPECT_EQ(0, As("bobby", "cat -- '" + bobby + "/.grive' >/dev/null"));
  struct T_TRY_ {
    const char* who;
    const char* whose;
  };
  for (const T_TRY_& t : {T_TRY_{"bob", "bobby"}, T_TRY_{"bobby", "bob"}, T_TRY_{"al", "lora"},
                          T_TRY_{"lora", "al"}}) {
    SCOPED_TRACE(std::string(t.who) + " at " + t.whose);
    std::string dir = m_box.User_Dir(t.whose);
    EXPECT_NE(0, As(t.who, "cat -- '" + dir + "/.grive'"));
    EXPECT_NE(0, As(t.who, "cat -- '" + dir + "/.config'"));
    EXPECT_NE(0, As(t.who, "ls -- '" + dir + "'"));
    EXPECT_NE(0, As(t.who, "echo x >'" + dir + "/grivelog.9'"));
  }
  EXPECT_FALSE(Sandbox::Exists(bobby + "/grivelog.9"));
}

// Appliances number their users from 500, 1000 or 1024: a user at 500
// links, chooses a folder and syncs like any other, its folder its own.
TEST_F(RealUsersTest, AUserNumberedFrom500Syncs) {
  if (!m_low_uid_free) GTEST_SKIP() << "uid " << LOW_UID << " is taken on this machine";
  Link_And_Start("vapal", 2, 0);
  ASSERT_TRUE(Sandbox::Wait_For(
      [&] { return Pass_Gone("vapal") && Log("vapal").find("Finished!") != std::string::npos; },
      30))
      << Log("vapal");
  EXPECT_EQ(1u, Schedule_Of(m_box, "vapal").size());
  EXPECT_EQ("idle", Status("vapal"));
  Expect_Own_Folder("vapal");
}

TEST_F(RealUsersTest, ServiceStartRunsNoPassAsRoot) {
  Link_And_Start("al", 1, 0);
  ASSERT_TRUE(Sandbox::Wait_For(
      [&] { return Pass_Gone("al") && Log("al").find("Finished!") != std::string::npos; }, 30))
      << Log("al");
  // A config folder for root, set to run, as a careless or hostile hand
  // could leave it in the app etc directory.
  const std::string root = "root";
  Sandbox::Make_Dirs(m_box.User_Dir(root));
  Sandbox::Make_Dirs(m_box.Volume() + "/Public/root-share");
  Sandbox::Write_File(m_box.User_Dir(root) + "/.grive", "al\n");
  Put_Setting(m_box, root, "paused", "No");
  Put_Setting(m_box, root, "folder", "/Public/root-share");
  Put_Setting(m_box, root, "sync", "upload");

  T_RUN_RESULT_ started = m_box.Run({m_box.Bin() + "vellora-service", "start"});
  EXPECT_EQ(0, started.status) << started.err;
  // Every run the start began has ended (a forked run carries the root in
  // its environment from its first moment).
  ASSERT_TRUE(Sandbox::Wait_For([&] { return m_box.Processes().empty(); }, 30));

  // al's pass ran again, as al: the first log moved aside.
  EXPECT_TRUE(Sandbox::Exists(m_box.User_Dir("al") + "/grivelog.1"));
  Expect_Own_Folder("al");
  EXPECT_FALSE(Sandbox::Exists(m_box.User_Dir(root) + "/grivelog"));
  EXPECT_TRUE(Schedule_Of(m_box, root).empty());
}


// ---- Accounts of their own, for what one user must not reach of another ----

class ApartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: makes system accounts";
    std::string why;
    ASSERT_TRUE(m_accounts.Make({"vrw_al", "vrw_bob"}, why)) << why;
  }

  const T_ACCOUNT_& Account(const std::string& user) const { return m_accounts[user]; }

  // Starts argv in the background as the account ("" for root), detached
  // from the test; the sandbox ends it when it goes.
  void Start_As(const std::string& user, const std::vector<std::string>& argv) {
    std::string line;
    if (!user.empty()) {
      line = "/usr/bin/setpriv --reuid=" + std::to_string(Account(user).uid) +
             " --regid=" + std::to_string(Account(user).gid) + " --clear-groups ";
    }
    for (const std::string& a : argv) line += Shell_Word(a) + " ";
    ASSERT_EQ(0, m_box.Run({"/bin/sh", "-c", line + "</dev/null >/dev/null 2>&1 &"}).status);
  }

  // The pid of the process whose arguments hold text, once it shows.
  pid_t Wait_For_Process(const std::string& text) {
    pid_t found = 0;
    Sandbox::Wait_For([&] {
      for (const T_PROCESS_& p : m_box.Processes()) {
        if (p.args.find(text) != std::string::npos) found = p.pid;
      }
      return found != 0;
    });
    return found;
  }

  // A folder of the share Public, the account's, with the mode given.
  std::string Folder_Of(const std::string& user, const std::string& rel, mode_t mode) {
    const std::string path = m_box.Volume() + "/Public/" + rel;
    Sandbox::Make_Dirs(path);
    EXPECT_EQ(0, chown(path.c_str(), Account(user).uid, Account(user).gid)) << path;
    EXPECT_EQ(0, chmod(path.c_str(), mode)) << path;
    return path;
  }

  std::vector<std::string> Listed(const std::string& path, const std::string& user) {
    const std::string reply = m_box.Cgi(Query("folders", {{"path", path}}), user).out;
    std::vector<std::string> names;
    size_t at = reply.find("\"folders\": [");
    EXPECT_NE(at, std::string::npos) << reply;
    for (at = reply.find('"', at + 12); at != std::string::npos && at < reply.find(']');
         at = reply.find('"', reply.find('"', at + 1) + 1)) {
      names.push_back(reply.substr(at + 1, reply.find('"', at + 1) - at - 1));
    }
    return names;
  }

  Sandbox m_box;
  T_TEST_ACCOUNTS_ m_accounts;
};

// bob's private folder, as al sees it through the picker and the folder
// action: no link through it is listed, whatever it holds, and choosing it
// (or a folder inside it) is refused as a missing folder is, before its
// contents could tell in the reply. A service start for al's settings that
// name it (chosen while it was open) deletes nothing there.
TEST_F(ApartTest, BobsPrivateFolderTellsAlNothing) {
  const std::string priv = Folder_Of("vrw_bob", "bobprivate", 0700);
  Folder_Of("vrw_bob", "bobprivate/NAME", 0755);
  Folder_Of("vrw_bob", "bobempty", 0700);
  for (const char* f : {"/.grive", "/.grive_state"}) Sandbox::Write_File(priv + f, "bob's");
  const std::string al_dir = Folder_Of("vrw_al", "al", 0755);
  for (const char* name : {"NAME", "NOPE"}) {
    ASSERT_EQ(0, symlink(("../bobprivate/" + std::string(name) + "/../..").c_str(),
                         (al_dir + "/guess_" + name).c_str()));
  }
  EXPECT_EQ(Listed("/Public/al", "vrw_al"), std::vector<std::string>{});
  EXPECT_EQ(Listed("/Public", "vrw_al"), std::vector<std::string>{"al"});
  // bob may pass there: the same link leads him back to the share.
  EXPECT_EQ(Listed("/Public/al", "vrw_bob"), std::vector<std::string>{"guess_NAME"});

  Make_User(m_box, "vrw_al");
  for (const char* folder : {"/Public/bobprivate", "/Public/bobprivate/NAME", "/Public/bobempty"}) {
    for (const char* sync : {"download", "upload"}) {
      SCOPED_TRACE(std::string(folder) + " " + sync);
      EXPECT_EQ(m_box.Cgi(Query("folder", {{"folder", folder}, {"sync", sync}}), "vrw_al").out,
                Json_Code(5611));
    }
  }
  EXPECT_EQ(Setting(m_box, "vrw_al", "folder"), "");

  Install_Wrapper_Recorder(m_box);
  Put_Setting(m_box, "vrw_al", "folder", "/Public/bobprivate");
  Put_Setting(m_box, "vrw_al", "paused", "No");
  EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "start"}).status);
  for (const char* f : {"/.grive", "/.grive_state"}) {
    EXPECT_EQ(Sandbox::Read_File(priv + f), "bob's") << f;
  }
}

// A name without an account has no processes of its own: only what the app
// started counts as its run. Another account's process that holds the
// wrapper path and the name is no run, and the name's pause leaves its
// "engine" alone; the same pair started by root is a run, and is stopped.
TEST_F(ApartTest, ANameWithoutAccountCountsOnlyTheAppsOwnRuns) {
  const std::string ghost = "vrwghost" + std::to_string(getpid());
  Make_User(m_box, ghost, {{"paused", "No"}, {"folder", Make_Sync_Folder(m_box, "ghost")}});
  const std::string engine = m_box.Path("fake/grive");
  Sandbox::Make_Dirs(m_box.Path("fake"));
  Sandbox::Write_File(engine, "#!/bin/sh\nsleep 120\n");
  chmod(engine.c_str(), 0755);
  auto status = [&] { return Member(m_box.Cgi("act=status", ghost).out, "status"); };
  for (const std::string owner : {"vrw_al", ""}) {
    SCOPED_TRACE(owner.empty() ? "root" : owner);
    // A "wrapper" whose child is an "engine", as a pass has them.
    Start_As(owner, {"/bin/sh", "-c", "\"$2\" & wait", m_box.Bin() + "grivewrap.sh", ghost, engine});
    pid_t child = Wait_For_Process("/bin/sh " + engine);
    ASSERT_NE(child, 0);
    if (!owner.empty()) {
      EXPECT_NE(status(), "sync");
      EXPECT_EQ(m_box.Cgi("act=paused&paused=true", ghost).out, Json_Success());
      EXPECT_EQ(0, kill(child, 0)) << "another account's process was signalled";
      // It goes before root's turn, which must not find it.
      for (const T_PROCESS_& p : m_box.Processes()) kill(p.pid, SIGKILL);
      ASSERT_TRUE(Sandbox::Wait_For([&] { return m_box.Processes().empty(); }));
      Put_Setting(m_box, ghost, "paused", "No");
    } else {
      EXPECT_EQ(status(), "sync");
      EXPECT_EQ(m_box.Cgi("act=paused&paused=true", ghost).out, Json_Success());
      EXPECT_TRUE(Sandbox::Wait_For([&] { return kill(child, 0) != 0; }));
    }
  }
}

// ---- Root never works by path where a user can put a link ----------------------
//
// Each attack runs for VELLORA_RACE_SECONDS (3 by default) against the real
// programs, by a process of the attacking user's own account, and the test
// fails on the first escape.

int Race_Seconds() {
  const char* text = getenv("VELLORA_RACE_SECONDS");
  int seconds = text != nullptr ? atoi(text) : 0;
  return seconds > 0 ? seconds : 3;
}

// A process of the account, in the given folder, that repeats step until it
// is ended. Steps fail quietly once the folder is gone.
class T_ATTACKER_ {
 public:
  T_ATTACKER_(const T_ACCOUNT_& account, const std::string& dir, const std::function<void()>& step) {
    m_pid = fork();
    if (m_pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0 ||
          chdir(dir.c_str()) != 0) {
        _exit(1);
      }
      for (;;) step();
    }
  }
  ~T_ATTACKER_() { Stop(); }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }

 private:
  pid_t m_pid = -1;
};

class RaceTest : public RealUsersTest {
 protected:
  std::vector<std::string> Names() const override { return {"vrx_al", "vrx_bob"}; }
  bool With_Low_Uid() const override { return false; }

  // A folder only root may enter, with files that must all stay.
  std::string Make_Secret() {
    std::string secret = m_box.Path("secret");
    EXPECT_EQ(0, mkdir(secret.c_str(), 0700));
    for (int i = 0; i < SECRET_FILES; ++i) {
      Sandbox::Write_File(secret + "/s" + std::to_string(i), "keep");
    }
    return secret;
  }
  bool Secret_Whole(const std::string& secret) {
    for (int i = 0; i < SECRET_FILES; ++i) {
      if (Sandbox::Read_File(secret + "/s" + std::to_string(i)) != "keep") return false;
    }
    return true;
  }

  // A folder of the user's, made as root and given to the user.
  void User_Dir_At(const std::string& path, const std::string& user) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    Give(path, user);
  }

  T_RUN_RESULT_ Post(const std::string& body, const std::string& user) {
    return m_box.Cgi_Post("", body, user);
  }

  // Links the account of the same name without "_" through the token action.
  void Link(const std::string& user) {
    std::string account = user;
    account.erase(std::remove(account.begin(), account.end(), '_'), account.end());
    ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
    ASSERT_EQ(Post(Query("token", {{"token", "vellora-" + account}, {"name", user},
                                   {"callback", "cb"}}),
                   user)
                  .out,
              SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")");
  }

  static constexpr int SECRET_FILES = 50;
};

// The user fills the config folder with a tree and, while root removes it,
// renames a sub-folder away and puts a link to a root-only folder in its
// place; every other round the swap happens below the depth at which the
// removal goes on as the user. Unlink and deluser take turns.
TEST_F(RaceTest, UnlinkAndDeluserRemoveNothingOutsideTheUsersFolder) {
  const std::string user = "vrx_al";
  const std::string secret = Make_Secret();
  const std::string folder = m_box.User_Dir(user);
  int rounds = 0;
  for (auto end = Monotonic_Seconds() + Race_Seconds(); Monotonic_Seconds() < end; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
    // a/b/sub, or a/b/d/d/.../sub some 60 folders further down.
    std::string rel = "a";
    User_Dir_At(folder + "/" + rel, user);
    rel += "/b";
    User_Dir_At(folder + "/" + rel, user);
    if (rounds % 2 == 1) {
      for (int i = 0; i < 60; ++i) {
        rel += "/d";
        User_Dir_At(folder + "/" + rel, user);
      }
    }
    for (const char* side : {"/sub", "/side"}) {
      User_Dir_At(folder + "/" + rel + side, user);
      for (int i = 0; i < 200; ++i) {
        std::string file = folder + "/" + rel + side + "/f" + std::to_string(i);
        Sandbox::Write_File(file, "x");
        Give(file, user);
      }
    }
    const std::string sub = rel + "/sub", away = rel + "/away";
    T_ATTACKER_ attacker(Account(user), folder, [&] {
      if (rename(sub.c_str(), away.c_str()) == 0) {
        if (symlink(secret.c_str(), sub.c_str()) == 0) {
          sched_yield();
          unlink(sub.c_str());
        }
        rename(away.c_str(), sub.c_str());
      }
    });
    if (rounds % 2 == 0) {
      T_RUN_RESULT_ r = Post("act=unlink", user);
      EXPECT_TRUE(r.out == Json_Success() || r.out == Json_Code(5006)) << r.out;
    } else {
      EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "deluser", user}).status);
    }
    attacker.Stop();
    ASSERT_TRUE(Secret_Whole(secret)) << "root removed files outside the user's folder";
    // Whatever the race left (a 5006 answer leaves the folder) goes before
    // the next round.
    m_box.Run({"/bin/rm", "-rf", folder});
  }
  printf("unlink/deluser swap race: %d rounds, no escape\n", rounds);
}

// The user puts links to a root-only file and to a root-only FIFO in the
// place of .grive while the engine exchanges a code: nothing outside the
// folder is written.
TEST_F(RaceTest, TokenExchangeWritesNothingOutsideTheUsersFolder) {
  const std::string user = "vrx_al";
  const std::string secret = Make_Secret();
  const std::string target = secret + "/s0", fifo = secret + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  T_ATTACKER_ attacker(Account(user), m_box.User_Dir(user), [&] {
    unlink(".grive");
    symlink(target.c_str(), ".grive");
    sched_yield();
    unlink(".grive");
    symlink(fifo.c_str(), ".grive");
    sched_yield();
  });
  int rounds = 0;
  for (auto end = Monotonic_Seconds() + Race_Seconds(); Monotonic_Seconds() < end; ++rounds) {
    T_RUN_RESULT_ r = Post(Query("token", {{"token", "vellora-vrxal"}, {"name", user},
                                            {"callback", "cb"}}),
                           user);
    // Whether the exchange's .grive survived the attacker's swaps, the reply
    // says; either way nothing outside the folder was touched.
    ASSERT_TRUE(r.out == SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")" ||
                r.out == SCRIPT_HEADER + "cb(" + Code_Body(5001) + ")")
        << r.out;
    ASSERT_TRUE(Secret_Whole(secret)) << "the exchange wrote through the user's link";
    char byte;
    ASSERT_LE(read(reader, &byte, 1), 0) << "the exchange wrote into the FIFO";
  }
  attacker.Stop();
  close(reader);
  printf("token exchange link race: %d exchanges, no escape\n", rounds);
}

// .grive as a link to another user's: the status never shows that account,
// neither for the link alone nor while the user swaps it with a file.
TEST_F(RaceTest, StatusNeverShowsAnotherUsersAccount) {
  Link("vrx_bob");
  ASSERT_NE(m_box.Cgi("act=status", "vrx_bob").out.find("\"name\": \"vrxbob\""), std::string::npos);
  ASSERT_NE(m_box.Cgi("act=status", "vrx_al").out.find("\"success\": true"), std::string::npos);
  std::string link = m_box.User_Dir("vrx_al") + "/.grive";
  ASSERT_EQ(0, symlink("../vrx_bob/.grive", link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), Account("vrx_al").uid, Account("vrx_al").gid));
  std::string reply = m_box.Cgi("act=status", "vrx_al").out;
  EXPECT_NE(reply.find("\"token\": \"\", \"url\""), std::string::npos) << reply;
  unlink(link.c_str());

  T_ATTACKER_ attacker(Account("vrx_al"), m_box.User_Dir("vrx_al"), [] {
    symlink("../vrx_bob/.grive", ".grive.new");
    rename(".grive.new", ".grive");
    sched_yield();
    int fd = open(".grive.new", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ssize_t ignored = write(fd, "vrxal\n", 6);
      (void)ignored;
      close(fd);
    }
    rename(".grive.new", ".grive");
  });
  int rounds = 0;
  for (auto end = Monotonic_Seconds() + Race_Seconds(); Monotonic_Seconds() < end; ++rounds) {
    reply = m_box.Cgi("act=status", "vrx_al").out;
    ASSERT_EQ(reply.find("vrxbob"), std::string::npos) << reply;
  }
  attacker.Stop();
  printf("status link race: %d requests, no escape\n", rounds);
}

// The processes on the machine now: a status request reads a few small
// files of each in /proc to find the user's runs.
long long Process_Count() {
  long long n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(d);
  }
  return n;
}

// What a status request reads of a sparse run log of 16 GiB and beside a
// sparse .grive of 2 GiB: the caps, whatever size the files claim. Measured
// in bytes read, which no emulator or sanitizer stretches. The slack holds
// the program's own files and the process list, which grows with whatever
// else the machine runs.
TEST_F(RaceTest, StatusReadsNoMoreThanItsCaps) {
  const std::string user = "vrx_al";
  const long long progress_cap = 256LL << 20, tail_cap = 64LL << 10;
  const long long slack = (1LL << 20) + Process_Count() * (16LL << 10);
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  Put_Setting(m_box, user, "paused", "No");
  Put_Setting(m_box, user, "folder", "/Public");
  Put_Setting(m_box, user, "sync", "upload");
  auto sparse = [&](const std::string& name, long long size) {
    std::string path = m_box.User_Dir(user) + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, (off_t)size));
    close(fd);
    Give(path, user);
  };
  sparse("grivelog", 16LL << 30);
  T_RUN_RESULT_ r = m_box.Cgi("act=status", user);
  EXPECT_NE(r.out.find("\"status\": \"error\", \"err_msg\": 5009"), std::string::npos) << r.out;
  EXPECT_GT(r.rchar, 0);
  EXPECT_LE(r.rchar, progress_cap + tail_cap + slack);
  printf("status beside a sparse 16 GiB grivelog: rchar %lld bytes\n", r.rchar);
  unlink((m_box.User_Dir(user) + "/grivelog").c_str());

  sparse(".grive", 2LL << 30);
  const std::string record = m_box.Path("grive.record");
  m_box.Set_Env("VELLORA_GRIVE_RECORD", record);
  r = m_box.Cgi("act=status", user);
  m_box.Unset_Env("VELLORA_GRIVE_RECORD");
  EXPECT_NE(r.out.find("\"token\": \"\", \"url\""), std::string::npos) << r.out;
  EXPECT_FALSE(Sandbox::Exists(record)) << "the engine was started";
  EXPECT_GT(r.rchar, 0);
  EXPECT_LE(r.rchar, slack);
  printf("status beside a sparse 2 GiB .grive: rchar %lld bytes, engine not started\n", r.rchar);
}

// ---- Root trusts no file in a user's folder by its name, owner or links -------
//
// A hostile account's ways to make root read, rewrite, hand over or delete
// a file that is not hers, through her own config folder or a sync folder.

// fs.protected_hardlinks at 0, the kernel's own default that an appliance
// without systemd's sysctl files keeps, for as long as the object lives
// (also when an assertion fails).
class T_HARDLINKS_UNPROTECTED_ {
 public:
  T_HARDLINKS_UNPROTECTED_() {
    m_old = Sandbox::Read_File(PATH);
    m_set = !m_old.empty() && Write("0");
  }
  ~T_HARDLINKS_UNPROTECTED_() {
    if (m_set) Write(m_old);
  }
  bool Set() const { return m_set; }

 private:
  static bool Write(const std::string& value) {
    int fd = open(PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, value.data(), value.size()) == (ssize_t)value.size();
    close(fd);
    return ok;
  }
  static constexpr const char* PATH = "/proc/sys/fs/protected_hardlinks";
  std::string m_old;
  bool m_set = false;
};

class DoorTest : public RaceTest {
 protected:
  // Runs step once in a process of the account, in dir; its exit status.
  int As_Account(const std::string& user, const std::string& dir, const std::function<int()>& step) {
    pid_t pid = fork();
    if (pid == 0) {
      const T_ACCOUNT_& a = Account(user);
      if (setgroups(0, nullptr) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0 ||
          chdir(dir.c_str()) != 0) {
        _exit(100);
      }
      _exit(step());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  struct T_OWNED_ {
    uid_t uid;
    mode_t mode;
    std::string text;
    bool operator==(const T_OWNED_& o) const {
      return uid == o.uid && mode == o.mode && text == o.text;
    }
  };
  static T_OWNED_ Owned(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {(uid_t)-1, 0, ""};
    return {st.st_uid, st.st_mode & 07777, Sandbox::Read_File(path)};
  }

  // What every reply of the user's may not hold.
  void Expect_Nothing_Of(const std::string& secret, const std::string& user, const char* what) {
    SCOPED_TRACE(what);
    for (const char* act : {"act=status", "act=log", "act=history"}) {
      std::string reply = m_box.Cgi(act, user).out;
      EXPECT_EQ(reply.find(secret), std::string::npos) << act << ": " << reply;
    }
  }
};

// A root-only file, hard-linked into the user's config folder as a run log
// and as the settings: no reply reads it, no action rewrites it, and
// neither a status request nor the service's start gives it to her.
TEST_F(DoorTest, AHardLinkToARootFileIsNeitherReadNorRewrittenNorHandedOver) {
  const std::string user = "vrx_al";
  T_HARDLINKS_UNPROTECTED_ unprotected;
  ASSERT_TRUE(unprotected.Set()) << "cannot set fs.protected_hardlinks";
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  Sandbox::Make_Dirs(m_box.Volume() + "/Public/al");
  Give(m_box.Volume() + "/Public/al", user);
  // A secret that reads as a log with an error line and as settings.
  const std::string secret = m_box.Path("root-only");
  Sandbox::Write_File(secret, "[user]\nfolder=\"/TOPSECRET\"\nerror: TOPSECRET\nFinished!\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  const T_OWNED_ before = Owned(secret);
  const std::string folder = m_box.User_Dir(user);

  for (const char* name : {"grivelog", "grivelog.1", ".grive"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0, As_Account(user, folder, [&] { return link(secret.c_str(), name) == 0 ? 0 : 1; }))
        << "the kernel refused the hard link";
    Expect_Nothing_Of("TOPSECRET", user, name);
    ASSERT_EQ(0, unlink((folder + "/" + name).c_str()));
  }

  ASSERT_EQ(0, As_Account(user, folder, [&] {
              return unlink(".config") == 0 && link(secret.c_str(), ".config") == 0 ? 0 : 1;
            }));
  Expect_Nothing_Of("TOPSECRET", user, ".config");
  EXPECT_EQ(Post(Query("folder", {{"folder", "/Public/al"}, {"sync", "upload"}}), user).out,
            Json_Code(5006));
  EXPECT_EQ(Post("act=paused&paused=true", user).out, Json_Code(5006));
  EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "start"}).status);
  Expect_Nothing_Of("TOPSECRET", user, ".config after the start");
  EXPECT_TRUE(Owned(secret) == before) << "the root-only file was rewritten or handed over";
  struct stat st;
  ASSERT_EQ(0, lstat((folder + "/.config").c_str(), &st));
  EXPECT_EQ(2u, st.st_nlink) << "the link was replaced by a rewrite";
}

// Another account's 0600 file, moved by the user from a shared folder
// without the sticky bit into her config folder under the app's names:
// neither a status request nor the service's start makes it hers, and no
// reply shows it.
TEST_F(DoorTest, AnotherAccountsFileMovedInStaysItsOwners) {
  const std::string user = "vrx_al", other = "vrx_bob";
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  const std::string shared = m_box.Path("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
  ASSERT_EQ(0, chmod(shared.c_str(), 0777));
  const std::string folder = m_box.User_Dir(user);
  for (const char* name : {"grivelog", ".grive_state", "r55", "notes"}) {
    SCOPED_TRACE(name);
    const std::string file = shared + "/" + name;
    Sandbox::Write_File(file, "error: BOBSECRET\n");
    Give(file, other);
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    const T_OWNED_ before = Owned(file);
    ASSERT_EQ(0, As_Account(user, folder, [&] {
                unlink(name);
                return rename(file.c_str(), name) == 0 ? 0 : 1;
              }));
    Expect_Nothing_Of("BOBSECRET", user, name);
    EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "start"}).status);
    EXPECT_TRUE(Owned(folder + "/" + name) == before) << "given to the user";
  }
}

// The user chose another account's folder that she may read but not write
// (upload mode sends its files): the service's start deletes nothing there,
// since she could not.
TEST_F(DoorTest, ServiceStartDeletesNothingWhereTheUserMayNotDelete) {
  const std::string user = "vrx_al", other = "vrx_bob";
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  const std::string theirs = m_box.Volume() + "/Public/bobs";
  Sandbox::Make_Dirs(theirs);
  Give(theirs, other);
  ASSERT_EQ(0, chmod(theirs.c_str(), 0755));
  for (const char* f : {"/.grive", "/.grive_state"}) {
    Sandbox::Write_File(theirs + f, "bob's");
    Give(theirs + f, other);
  }
  Put_Setting(m_box, user, "folder", "/Public/bobs");
  Put_Setting(m_box, user, "sync", "upload");
  Put_Setting(m_box, user, "paused", "No");
  EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "start"}).status);
  for (const char* f : {"/.grive", "/.grive_state"}) {
    EXPECT_EQ(Sandbox::Read_File(theirs + f), "bob's") << f;
  }
  // In her own folder they go, as she would delete them.
  const std::string hers = m_box.Volume() + "/Public/als";
  Sandbox::Make_Dirs(hers);
  Give(hers, user);
  for (const char* f : {"/.grive", "/.grive_state"}) Sandbox::Write_File(hers + f, "old");
  Put_Setting(m_box, user, "folder", "/Public/als");
  EXPECT_EQ(0, m_box.Run({m_box.Bin() + "vellora-service", "start"}).status);
  for (const char* f : {"/.grive", "/.grive_state"}) {
    EXPECT_FALSE(Sandbox::Exists(hers + f)) << f;
  }
}

// What a kill leaves in the config folder: a lock file still root's (made,
// not yet given) and a settings copy whose writer is gone. The next status
// request gives the lock to the user, so that the recorder can take it
// again, and removes the dead writer's copy, not a live one's.
TEST_F(DoorTest, ALockLeftRootsAndAStaleSettingsCopyAreMended) {
  const std::string user = "vrx_al";
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  const std::string folder = m_box.User_Dir(user);
  unlink((folder + "/.lock").c_str());
  Sandbox::Write_File(folder + "/.lock", "");
  ASSERT_EQ(0, chmod((folder + "/.lock").c_str(), 0600));
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string stale = folder + "/.config.tmp." + std::to_string(gone) + ".1.5";
  const std::string live = folder + "/.config.tmp." + std::to_string(getpid()) + ".1.5";
  for (const std::string& copy : {stale, live}) {
    Sandbox::Write_File(copy, "[user]\n");
    Give(copy, user);
  }
  ASSERT_NE(m_box.Cgi("act=status", user).out.find("\"success\": true"), std::string::npos);
  EXPECT_EQ(Owned(folder + "/.lock").uid, Account(user).uid);
  EXPECT_FALSE(Sandbox::Exists(stale));
  EXPECT_TRUE(Sandbox::Exists(live));
  // A lock made afresh is the user's from the start.
  unlink((folder + "/.lock").c_str());
  T_RUN_RESULT_ paused = Post("act=paused&paused=true", user);
  EXPECT_EQ(paused.out, Json_Success()) << paused.err;
  EXPECT_EQ(Owned(folder + "/.lock").uid, Account(user).uid);
  EXPECT_EQ(Owned(folder + "/.lock").mode, 0600u);
}

}  // namespace
