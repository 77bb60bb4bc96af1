// vellora-service run installed in a sandbox root with several users.
//
// The sandbox's schedule writer (vellora-schedule, which addcron.sh and the
// service's batch both reach) is wrapped by one that notes, for each entry
// added, whether .grive and .grive_state are still in the user's sync
// folder, and
// grivewrap.sh is replaced by one that only notes its arguments: a started
// run shows in su.log (the stand-in su) and wrap.log.
//
// Users are given names unique to the sandbox: the engine processes are
// stopped by a search of every process of the machine. Where a test needs
// the system to have an account of a user's name, it makes a throwaway one
// (vlcuser, vlcsys) and removes it again, also when the test fails.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace {

const std::string USAGE = "usage: $0 {start|stop|deluser $NAME}";
const std::string TAG = "app@vellora";

// Accounts this test makes carry this comment: a leftover of a run that was
// cut short is known by it and removed, and an account of the same name
// without it is never touched.
const char ACCOUNT_MARK[] = "vellora service_test throwaway";

int Run_Quiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Throwaway accounts, removed when the object goes. ctest's resource lock
// holds within one ctest run only; builds tested side by side make and
// remove accounts too (and useradd fails while another holds the account
// files), so accounts are also made and removed under a lock of the
// machine's, held while they exist.
class Test_Accounts {
 public:
  Test_Accounts() {
    m_lock = open("/run/vellora-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock >= 0 && flock(m_lock, LOCK_EX) != 0) {
      close(m_lock);
      m_lock = -1;
    }
  }
  ~Test_Accounts() {
    for (const std::string& name : m_made) Run_Quiet({"/usr/sbin/userdel", "-f", name});
    if (m_lock >= 0) close(m_lock);
  }

  // Makes the account (a system one when asked, or with the given uid),
  // after removing a leftover of an earlier run. An empty text on success,
  // otherwise why it failed.
  std::string Make(const std::string& name, bool system, const char* uid = nullptr) {
    if (m_lock < 0) return "cannot lock /run/vellora-test-accounts.lock";
    if (struct passwd* pw = getpwnam(name.c_str())) {
      if (std::string(pw->pw_gecos) != ACCOUNT_MARK) return "an account " + name + " exists";
      // -f: an account at uid 0 always has processes, and userdel refuses
      // such an account without it.
      if (Run_Quiet({"/usr/sbin/userdel", "-f", name}) != 0) return "userdel " + name + " failed";
    }
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s",
                                      "/usr/sbin/nologin", "-c", ACCOUNT_MARK};
    if (system) argv.push_back("-r");
    if (uid != nullptr) argv.insert(argv.end(), {"-o", "-u", uid});
    argv.push_back(name);
    if (Run_Quiet(argv) != 0) return "useradd " + name + " failed";
    m_made.push_back(name);
    return "";
  }

 private:
  int m_lock = -1;
  std::vector<std::string> m_made;
};

struct T_OWNER_MODE_ {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const T_OWNER_MODE_& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode;
  }
};

std::ostream& operator<<(std::ostream& out, const T_OWNER_MODE_& o) {
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", (unsigned)o.mode);
  return out << o.uid << ":" << o.gid << " " << mode;
}

// Owner and permission bits of a path itself, a link not followed.
T_OWNER_MODE_ Owner_Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {(uid_t)-1, (gid_t)-1, 0};
  return {st.st_uid, st.st_gid, (mode_t)(st.st_mode & 07777)};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The entries of a folder in the order a listing gives them.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last characters of the sandbox root make the names unique.
    tag = box.Root().substr(box.Root().size() - 6);
    std::string bin = box.Bin();
    ASSERT_EQ(0, rename((bin + "vellora-schedule").c_str(), (bin + "vellora-schedule-real").c_str()));
    // An entry's sixth field is its user.
    Script(bin + "vellora-schedule",
           "note() {\n"
           "  set -f; set -- $1; set +f\n"
           "  dir=\"$VELLORA_ROOT/volume1/Public/$6\"\n"
           "  g=gone; [ -e \"$dir/.grive\" ] && g=there\n"
           "  s=gone; [ -e \"$dir/.grive_state\" ] && s=there\n"
           "  printf '%s %s %s\\n' \"$6\" \"$g\" \"$s\" >>\"$VELLORA_ROOT/addcron.log\"\n"
           "}\n"
           "real=\"${0%/*}/vellora-schedule-real\"\n"
           "case $1 in\n"
           "  add) note \"$2\" ;;\n"
           "  batch)\n"
           "    input=$(cat)\n"
           "    printf '%s\\n' \"$input\" | while IFS= read -r line; do\n"
           "      case $line in 'add '*) note \"${line#add }\" ;; esac\n"
           "    done\n"
           "    printf '%s\\n' \"$input\" | exec \"$real\" batch ;;\n"
           "esac\n"
           "exec \"$real\" \"$@\"\n");
    Script(bin + "grivewrap.sh", "printf '%s\\n' \"$*\" >>\"$VELLORA_ROOT/wrap.log\"\n");
    // An engine that runs until it is stopped; its command line holds the
    // user's config folder, as the real one's does.
    Script(bin + "grive", "while :; do sleep 1; done\n");
  }

  void TearDown() override {
    for (auto& kv : engines) {
      kill(kv.second, SIGKILL);
      waitpid(kv.second, nullptr, 0);
    }
  }

  static void Script(const std::string& path, const std::string& body) {
    Sandbox::Write_File(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
  }

  // Stems are no common user names: other tests on this machine stop the
  // engines of "bob" and the like by substring.
  std::string Name(const std::string& stem) const { return stem + tag; }
  std::string Sync_Folder(const std::string& user) const {
    return box.Volume() + "/Public/" + user;
  }

  // A user config folder with settings; folder "" writes an empty folder.
  void User(const std::string& user, const std::string& settings) {
    Sandbox::Make_Dirs(box.User_Dir(user));
    Sandbox::Write_File(box.User_Dir(user) + "/.config", "[user]\n" + settings);
  }

  // A sync folder holding the engine's two files and one of the user's.
  void Sync_Folder_With_Engine_Files(const std::string& user) {
    Sandbox::Make_Dirs(Sync_Folder(user));
    for (const char* f : {"/.grive", "/.grive_state", "/keep.txt"}) {
      Sandbox::Write_File(Sync_Folder(user) + f, "x");
    }
  }

  // A user whom start would start: not paused, a sync folder that exists.
  void Runnable_User(const std::string& user) {
    User(user, "paused=\"No\"\nfolder=\"/Public/" + user + "\"\nsync=\"sync\"\n");
    Sync_Folder_With_Engine_Files(user);
  }

  std::vector<std::string> Schedule_Requests() const {
    return Lines(Sandbox::Read_File(box.Root() + "/addcron.log"));
  }

  bool Has_Engine_Files(const std::string& user) const {
    return Sandbox::Exists(Sync_Folder(user) + "/.grive") &&
           Sandbox::Exists(Sync_Folder(user) + "/.grive_state");
  }

  T_RUN_RESULT_ Service_Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {box.Bin() + "vellora-service"};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv);
  }

  void Schedule(const std::string& user) {
    T_RUN_RESULT_ r = box.Run({box.Bin() + "vellora-schedule-real", "add",
                               "*/5 * * * * " + user + " /bin/true # " + TAG});
    ASSERT_EQ(0, r.status) << r.err;
  }

  // The tagged schedule entries of a user.
  std::vector<std::string> Entries(const std::string& user) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines(Sandbox::Read_File(box.Crontab()))) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 6; ++i) fields >> field;
      const std::string mark = " # " + TAG;
      if (field == user && line.size() >= mark.size() &&
          line.compare(line.size() - mark.size(), mark.size(), mark) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // An engine process of the user under a wrapper run, as the scheduler
  // leaves it: a shell whose arguments show grivewrap.sh and the user name
  // starts the engine and notes its exit status when it ends.
  void Start_Engine(const std::string& user) {
    std::string engine = box.Bin() + "grive";
    std::string conf = box.User_Dir(user);
    std::string ended = Ended_File(user);
    // A run is known by the app's own wrapper path, whatever runs under it.
    std::string wrapper = box.Bin() + "grivewrap.sh";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", "-c", "\"$2\" --config-dir \"$3\" & wait $!; echo $? >\"$4\"",
            wrapper.c_str(), user.c_str(), engine.c_str(), conf.c_str(), ended.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    engines[user] = pid;
    // A stop finds only an engine that runs already.
    const std::string engine_args = "/bin/sh " + engine + " --config-dir " + conf;
    ASSERT_TRUE(Sandbox::Wait_For([&] {
      for (const T_PROCESS_& p : box.Processes()) {
        if (p.args == engine_args) return true;
      }
      return false;
    })) << user;
  }

  std::string Ended_File(const std::string& user) const {
    return box.Root() + "/engine-ended-" + user;
  }

  // True once the user's engine has ended by SIGTERM; false while it runs.
  bool Engine_Stopped(const std::string& user) {
    pid_t wrapper = engines.at(user);
    int status = 0;
    bool ended =
        Sandbox::Wait_For([&] { return waitpid(wrapper, &status, WNOHANG) == wrapper; }, 10);
    if (!ended) return false;
    engines.erase(user);
    return Sandbox::Read_File(Ended_File(user)) == std::to_string(128 + SIGTERM) + "\n";
  }

  bool Engine_Running(const std::string& user) const {
    return waitpid(engines.at(user), nullptr, WNOHANG) == 0 && !Sandbox::Exists(Ended_File(user));
  }

  Sandbox box;
  std::string tag;
  std::map<std::string, pid_t> engines;
};

TEST_F(Service, StartSkipsUsersItCannotStartAndNothingCarriesOver) {
  // Ten entries; their roles are given in listing order, so that every kind
  // of user to be skipped comes right after one that is started.
  for (int i = 0; i < 10; ++i) Sandbox::Make_Dirs(box.User_Dir(Name("u" + std::to_string(i))));
  std::vector<std::string> order = Listing(box.Etc());
  ASSERT_EQ(10u, order.size());

  const std::vector<std::string> modes = {"sync", "upload", "download", "", "Sync"};
  const std::vector<std::string> flags = {" -U -D", " -U", " -D", "", ""};
  std::vector<std::string> started, skipped;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& u = order[i];
    const std::string folder = "folder=\"/Public/" + u + "\"\n";
    if (i % 2 == 0) {
      size_t k = i / 2;
      std::string sync = modes[k].empty() ? "" : "sync=\"" + modes[k] + "\"\n";
      User(u, "paused=\"No\"\n" + folder + sync);
      Sync_Folder_With_Engine_Files(u);
      started.push_back(u);
      continue;
    }
    skipped.push_back(u);
    switch (i) {
      case 1:  // paused
        User(u, "paused=\"Yes\"\n" + folder + "sync=\"sync\"\n");
        Sync_Folder_With_Engine_Files(u);
        break;
      case 3:  // no settings file
        Sync_Folder_With_Engine_Files(u);
        break;
      case 5:  // empty folder
        User(u, "paused=\"No\"\nfolder=\"\"\nsync=\"sync\"\n");
        break;
      case 7:  // the folder no longer exists
        User(u, "paused=\"No\"\n" + folder + "sync=\"sync\"\n");
        break;
      case 9:  // the folder is a file
        User(u, "paused=\"No\"\n" + folder + "sync=\"sync\"\n");
        Sandbox::Write_File(Sync_Folder(u), "a file");
        break;
    }
  }
  ASSERT_EQ(order, Listing(box.Etc()));

  T_RUN_RESULT_ r = Service_Run({"start", "ignored", "args"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);

  // One schedule request per started user, made while the engine's files
  // were still in the sync folder; they are gone afterwards.
  std::vector<std::string> expected_requests, expected_runs;
  for (size_t k = 0; k < started.size(); ++k) {
    const std::string& u = started[k];
    expected_requests.push_back(u + " there there");
    expected_runs.push_back(u + " " + Sync_Folder(u) + flags[k]);
    EXPECT_FALSE(Sandbox::Exists(Sync_Folder(u) + "/.grive")) << u;
    EXPECT_FALSE(Sandbox::Exists(Sync_Folder(u) + "/.grive_state")) << u;
    EXPECT_TRUE(Sandbox::Exists(Sync_Folder(u) + "/keep.txt")) << u;
    ASSERT_EQ(1u, Entries(u).size()) << u;
    EXPECT_NE(std::string::npos, Entries(u)[0].find("'" + Sync_Folder(u) + "'" + flags[k] +
                                                    " # " + TAG))
        << Entries(u)[0];
  }
  EXPECT_EQ(Sorted(expected_requests), Sorted(Lines(Sandbox::Read_File(box.Root() +
                                                                       "/addcron.log"))));
  // Exactly one immediate run per started user, as that user.
  std::string su_log = box.Root() + "/su.log";
  std::string wrap_log = box.Root() + "/wrap.log";
  EXPECT_TRUE(Sandbox::Wait_For([&] {
    return Lines(Sandbox::Read_File(wrap_log)).size() >= started.size();
  }));
  usleep(300 * 1000);
  EXPECT_EQ(Sorted(started), Sorted(Lines(Sandbox::Read_File(su_log))));
  EXPECT_EQ(Sorted(expected_runs), Sorted(Lines(Sandbox::Read_File(wrap_log))));

  for (const std::string& u : skipped) EXPECT_TRUE(Entries(u).empty()) << u;
  EXPECT_TRUE(Has_Engine_Files(order[1]));
  EXPECT_TRUE(Has_Engine_Files(order[3]));
  EXPECT_EQ("a file", Sandbox::Read_File(Sync_Folder(order[9])));
}

TEST_F(Service, StartGivenTwiceAsksForTheScheduleTwice) {
  const std::string ann = Name("sa");
  User(ann, "paused=\"No\"\nfolder=\"/Public/" + ann + "\"\nsync=\"upload\"\n");
  Sync_Folder_With_Engine_Files(ann);
  // An entry that is a plain file is no user that can be started.
  Sandbox::Write_File(box.User_Dir(Name("sz")), "not a folder");

  EXPECT_EQ(0, Service_Run({"start"}).status);
  EXPECT_EQ(0, Service_Run({"start"}).status);
  EXPECT_EQ((std::vector<std::string>{ann + " there there", ann + " gone gone"}),
            Lines(Sandbox::Read_File(box.Root() + "/addcron.log")));
  EXPECT_TRUE(Sandbox::Wait_For([&] {
    return Lines(Sandbox::Read_File(box.Root() + "/su.log")).size() >= 2;
  }));
  EXPECT_EQ((std::vector<std::string>{ann, ann}),
            Lines(Sandbox::Read_File(box.Root() + "/su.log")));
}

TEST_F(Service, StopStopsAndUnschedulesEveryEntry) {
  const std::string ann = Name("sa"), bob = Name("sb"), cat = Name("sc"), zed = Name("sz");
  const std::string outsider = Name("so");
  User(ann, "paused=\"No\"\nfolder=\"/Public/" + ann + "\"\n");
  User(bob, "paused=\"Yes\"\nfolder=\"/Public/" + bob + "\"\n");
  Sandbox::Make_Dirs(box.User_Dir(cat));  // no settings at all
  Sandbox::Write_File(box.User_Dir(zed), "a plain file");
  for (const std::string& u : {ann, bob, cat, zed, outsider}) Schedule(u);
  for (const std::string& u : {ann, bob, zed, outsider}) Start_Engine(u);
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root() + "/usr");

  T_RUN_RESULT_ r = Service_Run({"stop"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);

  for (const std::string& u : {ann, bob, cat, zed}) EXPECT_TRUE(Entries(u).empty()) << u;
  for (const std::string& u : {ann, bob, zed}) EXPECT_TRUE(Engine_Stopped(u)) << u;
  // Someone without an entry in the etc directory is left alone.
  EXPECT_EQ(1u, Entries(outsider).size());
  EXPECT_TRUE(Engine_Running(outsider));
  // Nothing is started, deleted or written.
  EXPECT_FALSE(Sandbox::Exists(box.Root() + "/su.log"));
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root() + "/usr"));
}

TEST_F(Service, DeluserRemovesExactlyOneUser) {
  const std::string ann = Name("sa"), bob = Name("sb"), ghost = Name("sg");
  for (const std::string& u : {ann, bob}) {
    User(u, "paused=\"No\"\nfolder=\"/Public/" + u + "\"\n");
    Sandbox::Write_File(box.User_Dir(u) + "/.grive", "linked");
  }
  for (const std::string& u : {ann, bob, ghost}) Schedule(u);
  Start_Engine(ann);
  Start_Engine(bob);

  T_RUN_RESULT_ r = Service_Run({"deluser", ann, "more"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_FALSE(Sandbox::Exists(box.User_Dir(ann)));
  EXPECT_TRUE(Entries(ann).empty());
  EXPECT_TRUE(Engine_Stopped(ann));
  EXPECT_EQ("linked", Sandbox::Read_File(box.User_Dir(bob) + "/.grive"));
  EXPECT_EQ(1u, Entries(bob).size());
  EXPECT_TRUE(Engine_Running(bob));

  // A name without a config folder is still unscheduled, and nothing else goes.
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root() + "/usr");
  EXPECT_EQ(0, Service_Run({"deluser", ghost}).status);
  EXPECT_TRUE(Entries(ghost).empty());
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root() + "/usr"));
}

TEST_F(Service, DeluserNamesThatAreNoSingleEntryRemoveNothing) {
  // Such a name still stops and unschedules by its text, and the engines
  // are found by a substring of every process line of the machine: the
  // nested name is made unique, and names that nearly every line holds
  // ("." or "/") are left out, as other engines may run here.
  const std::string nested = Name("a") + "/b";
  User(Name("sb"), "paused=\"No\"\n");
  User(nested, "paused=\"No\"\n");
  // Each name stays within the app directory; outside it the schedule
  // scripts keep files of their own.
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root() + "/usr");

  for (const std::string& name : {std::string(".."), nested, std::string("../etc")}) {
    T_RUN_RESULT_ r = Service_Run({"deluser", name});
    EXPECT_EQ(0, r.status) << name;
    EXPECT_EQ("", r.out) << name;
  }
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root() + "/usr"));
}

TEST_F(Service, DeluserTakesShellMetacharactersLiterally) {
  const std::string odd = Name("x;touch pwned$(touch pwned2)`touch pwned3`'\"");
  const std::string bob = Name("sb");
  User(odd, "paused=\"No\"\n");
  User(bob, "paused=\"No\"\n");

  EXPECT_EQ(0, Service_Run({"deluser", odd}).status);
  EXPECT_FALSE(Sandbox::Exists(box.User_Dir(odd)));
  EXPECT_TRUE(Sandbox::Exists(box.User_Dir(bob) + "/.config"));
  for (const char* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(Sandbox::Exists(box.Root() + "/" + f)) << f;
    EXPECT_FALSE(Sandbox::Exists(box.Etc() + f)) << f;
  }
}

TEST_F(Service, AnythingElsePrintsTheUsage) {
  const std::string ann = Name("sa");
  User(ann, "paused=\"No\"\nfolder=\"/Public/" + ann + "\"\n");
  Sync_Folder_With_Engine_Files(ann);
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root());

  const std::vector<std::vector<std::string>> calls = {
      {}, {"START"}, {"Stop"}, {"starts"}, {""}, {"deluser"}, {"deluser", ""}, {"help"},
  };
  for (const auto& args : calls) {
    T_RUN_RESULT_ r = Service_Run(args);
    std::string shown = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " ''" : "");
    EXPECT_EQ(255, r.status) << shown;
    EXPECT_EQ(USAGE, r.out) << shown;
  }
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root()));
}

// A user config folder as an older version left it: open to every account.
void Open_To_All(const std::string& folder) {
  ASSERT_EQ(0, chmod(folder.c_str(), 0777));
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_REG) chmod((folder + "/" + e->d_name).c_str(), 0666);
    }
    closedir(d);
  }
}

TEST_F(Service, StartTightensFoldersWithoutAnAccountAndSkipsOthersFolders) {
  // No account of these names here: the modes are tightened and the owner
  // stays, and a folder or settings of someone else's are left alone.
  const std::string ann = Name("sa"), odd = Name("so");
  for (const std::string& u : {ann, odd}) {
    Runnable_User(u);
    Sandbox::Write_File(box.User_Dir(u) + "/grivelog", "a run\n");
    Open_To_All(box.User_Dir(u));
  }
  // A user whose settings are a link to settings that name someone else's
  // sync folder.
  const std::string borrower = Name("sk"), lender = Name("sv");
  Sync_Folder_With_Engine_Files(lender);
  Sandbox::Write_File(box.Root() + "/lent.config",
                      "[user]\npaused=\"No\"\nfolder=\"/Public/" + lender + "\"\n");
  Sandbox::Make_Dirs(box.User_Dir(borrower));
  ASSERT_EQ(0, symlink((box.Root() + "/lent.config").c_str(),
                       (box.User_Dir(borrower) + "/.config").c_str()));
  const uid_t stranger = 4242;
  ASSERT_EQ(0, chown(box.User_Dir(odd).c_str(), stranger, stranger));
  ASSERT_EQ(0, chmod(box.Etc().c_str(), 0777));

  EXPECT_EQ(0, Service_Run({"start"}).status);

  EXPECT_EQ((T_OWNER_MODE_{0, 0, 0755}), Owner_Mode(box.Etc()));
  EXPECT_EQ((T_OWNER_MODE_{0, 0, 0700}), Owner_Mode(box.User_Dir(ann)));
  for (const char* f : {"/.config", "/grivelog"}) {
    EXPECT_EQ((T_OWNER_MODE_{0, 0, 0600}), Owner_Mode(box.User_Dir(ann) + f)) << f;
  }
  EXPECT_EQ(std::vector<std::string>{ann + " there there"}, Schedule_Requests());
  EXPECT_EQ((T_OWNER_MODE_{stranger, stranger, 0777}), Owner_Mode(box.User_Dir(odd)));
  EXPECT_EQ((T_OWNER_MODE_{0, 0, 0666}), Owner_Mode(box.User_Dir(odd) + "/.config"));
  EXPECT_TRUE(Entries(odd).empty());
  EXPECT_TRUE(Has_Engine_Files(odd));
  // Settings that are a link are not read: they would lead the start into
  // someone else's sync folder.
  EXPECT_TRUE(Entries(borrower).empty());
  EXPECT_TRUE(Has_Engine_Files(lender));
}

// Any local account could write into the app etc directory and into every
// user config folder: it could make a folder for root or for another user,
// or a link to one, and have start run as that account. Only a real folder
// of the user's own (or the app's) is acted on, and never one of an account
// at uid 0 (root, or an administrator kept there); the others are left
// exactly as they are. An account's id is no reason to refuse it otherwise:
// appliances number their users from 500 up, and a system account is an
// account like any other.
TEST_F(Service, StartActsOnlyForUsersWhoseFoldersAreTheirsAndNeverAtUidZero) {
  if (geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
  Test_Accounts accounts;
  ASSERT_EQ("", accounts.Make("vlcuser", false));
  ASSERT_EQ("", accounts.Make("vlcsys", true));
  ASSERT_EQ("", accounts.Make("vlcadm", false, "0"));
  const struct passwd* pw = getpwnam("vlcuser");
  ASSERT_NE(nullptr, pw);
  const T_OWNER_MODE_ user_folder = {pw->pw_uid, pw->pw_gid, 0700};
  const T_OWNER_MODE_ user_file = {pw->pw_uid, pw->pw_gid, 0600};
  pw = getpwnam("vlcsys");
  ASSERT_NE(nullptr, pw);
  const uid_t sys_uid = pw->pw_uid;
  const gid_t sys_gid = pw->pw_gid;

  const std::vector<std::string> root_users = {"root", "vlcadm"};
  for (const std::string& u : root_users) {
    Runnable_User(u);
    Open_To_All(box.User_Dir(u));
  }
  Runnable_User("vlcsys");
  Open_To_All(box.User_Dir("vlcsys"));
  // The engine's files go as the user deletes them: from the user's own
  // sync folder.
  ASSERT_EQ(0, chown(Sync_Folder("vlcsys").c_str(), sys_uid, sys_gid));
  // An entry that is a link to a folder with settings that would run.
  const std::string linked = Name("sl");
  Runnable_User(linked);
  ASSERT_EQ(0, rename(box.User_Dir(linked).c_str(), (box.Root() + "/planted").c_str()));
  ASSERT_EQ(0, symlink((box.Root() + "/planted").c_str(), box.User_Dir(linked).c_str()));
  // vlcuser's folder, made by another account.
  Runnable_User("vlcuser");
  ASSERT_EQ(0, chown(Sync_Folder("vlcuser").c_str(), user_folder.uid, user_folder.gid));
  Sandbox::Write_File(box.User_Dir("vlcuser") + "/grivelog", "a run\n");
  Open_To_All(box.User_Dir("vlcuser"));
  ASSERT_EQ(0, chown(box.User_Dir("vlcuser").c_str(), sys_uid, sys_uid));
  std::vector<std::string> tree = Sandbox::List_Tree(box.Etc());

  EXPECT_EQ(0, Service_Run({"start"}).status);

  EXPECT_EQ(std::vector<std::string>{"vlcsys there there"}, Schedule_Requests());
  EXPECT_EQ((T_OWNER_MODE_{sys_uid, sys_gid, 0700}), Owner_Mode(box.User_Dir("vlcsys")));
  EXPECT_EQ((T_OWNER_MODE_{sys_uid, sys_gid, 0600}), Owner_Mode(box.User_Dir("vlcsys") + "/.config"));
  EXPECT_FALSE(Has_Engine_Files("vlcsys"));
  for (const std::string& u : root_users) {
    EXPECT_EQ((T_OWNER_MODE_{0, 0, 0777}), Owner_Mode(box.User_Dir(u))) << u;
    EXPECT_EQ((T_OWNER_MODE_{0, 0, 0666}), Owner_Mode(box.User_Dir(u) + "/.config")) << u;
  }
  EXPECT_EQ((T_OWNER_MODE_{sys_uid, sys_uid, 0777}), Owner_Mode(box.User_Dir("vlcuser")));
  EXPECT_EQ((T_OWNER_MODE_{0, 0, 0666}), Owner_Mode(box.User_Dir("vlcuser") + "/.config"));
  for (const std::string u : {"root", "vlcadm", "vlcuser", linked.c_str()}) {
    EXPECT_TRUE(Has_Engine_Files(u)) << u;
  }
  // Nothing was added but the lock of the one user started.
  std::vector<std::string> after = Sandbox::List_Tree(box.Etc());
  after.erase(std::remove(after.begin(), after.end(), "vlcsys/.lock"), after.end());
  EXPECT_EQ(tree, after);
  // vlcsys's run is on its way; its folder goes before the next start.
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(box.Root() + "/su.log"); }));
  box.Run({"/bin/rm", "-rf", box.User_Dir("vlcsys")});

  // The same folder as an older version made it, running as root, with a
  // link and a second name of files that are not the user's.
  const std::string victim = box.Root() + "/victim", pointed = box.Root() + "/pointed";
  for (const std::string& f : {victim, pointed}) {
    Sandbox::Write_File(f, "not the user's");
    ASSERT_EQ(0, chmod(f.c_str(), 0644));
  }
  ASSERT_EQ(0, chown(box.User_Dir("vlcuser").c_str(), 0, 0));
  ASSERT_EQ(0, link(victim.c_str(), (box.User_Dir("vlcuser") + "/hard").c_str()));
  ASSERT_EQ(0, symlink(pointed.c_str(), (box.User_Dir("vlcuser") + "/soft").c_str()));

  EXPECT_EQ(0, Service_Run({"start"}).status);

  EXPECT_EQ(user_folder, Owner_Mode(box.User_Dir("vlcuser")));
  for (const char* f : {"/.config", "/grivelog"}) {
    EXPECT_EQ(user_file, Owner_Mode(box.User_Dir("vlcuser") + f)) << f;
  }
  EXPECT_EQ("a run\n", Sandbox::Read_File(box.User_Dir("vlcuser") + "/grivelog"));
  for (const std::string& f : {victim, pointed}) {
    EXPECT_EQ((T_OWNER_MODE_{0, 0, 0644}), Owner_Mode(f)) << f;
  }
  EXPECT_EQ((std::vector<std::string>{"vlcsys there there", "vlcuser there there"}),
            Schedule_Requests());
  EXPECT_FALSE(Has_Engine_Files("vlcuser"));
  for (const std::string& u : root_users) EXPECT_TRUE(Entries(u).empty()) << u;
  EXPECT_TRUE(Sandbox::Wait_For(
      [&] { return Lines(Sandbox::Read_File(box.Root() + "/su.log")).size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{"vlcsys", "vlcuser"}),
            Lines(Sandbox::Read_File(box.Root() + "/su.log")));
}

// The sync folder is the user's, who can make any part of it a link: the
// engine's files are deleted only from the sync folder itself.
TEST_F(Service, StartDeletesNoEngineFileThroughALink) {
  const std::string whole = Name("sw"), part = Name("sp"), files = Name("sf");
  const std::string elsewhere = box.Root() + "/elsewhere";
  for (const char* f : {"/.grive", "/.grive_state", "/sub/.grive", "/sub/.grive_state",
                        "/own/.grive"}) {
    Sandbox::Make_Dirs((elsewhere + f).substr(0, (elsewhere + f).rfind('/')));
    Sandbox::Write_File(elsewhere + f, "not the user's");
  }
  // The whole sync folder a link.
  User(whole, "paused=\"No\"\nfolder=\"/Public/" + whole + "\"\n");
  ASSERT_EQ(0, symlink(elsewhere.c_str(), Sync_Folder(whole).c_str()));
  // A link on the way to it.
  User(part, "paused=\"No\"\nfolder=\"/Public/" + part + "/sub\"\n");
  ASSERT_EQ(0, symlink(elsewhere.c_str(), Sync_Folder(part).c_str()));
  // A real sync folder whose .grive is a link, and whose .grive_state is a
  // folder.
  User(files, "paused=\"No\"\nfolder=\"/Public/" + files + "\"\n");
  Sandbox::Make_Dirs(Sync_Folder(files) + "/.grive_state");
  ASSERT_EQ(0, symlink((elsewhere + "/own/.grive").c_str(),
                       (Sync_Folder(files) + "/.grive").c_str()));

  EXPECT_EQ(0, Service_Run({"start"}).status);

  for (const char* f : {"/.grive", "/.grive_state", "/sub/.grive", "/sub/.grive_state",
                        "/own/.grive"}) {
    EXPECT_EQ("not the user's", Sandbox::Read_File(elsewhere + f)) << f;
  }
  EXPECT_FALSE(Sandbox::Exists(Sync_Folder(files) + "/.grive"));
  EXPECT_TRUE(Sandbox::Exists(Sync_Folder(files) + "/.grive_state"));
  // The runs are still started: they go as the user.
  EXPECT_EQ(Sorted({whole + " there there", part + " there there", files + " there there"}),
            Sorted(Schedule_Requests()));
}

// On many appliances a share is a link to where its data lies. The share's
// own entry is the administrator's and is followed; the engine's files go
// from a sync folder in it as from any other.
TEST_F(Service, StartDeletesEngineFilesInAShareThatIsALink) {
  const std::string data = box.Root() + "/data";
  Sandbox::Make_Dirs(data);
  ASSERT_EQ(0, rename((box.Volume() + "/Public").c_str(), (data + "/Public").c_str()));
  ASSERT_EQ(0, symlink((data + "/Public").c_str(), (box.Volume() + "/Public").c_str()));
  const std::string user = Name("sh");
  Runnable_User(user);

  EXPECT_EQ(0, Service_Run({"start"}).status);

  EXPECT_EQ(std::vector<std::string>{user + " there there"}, Schedule_Requests());
  EXPECT_FALSE(Sandbox::Exists(data + "/Public/" + user + "/.grive"));
  EXPECT_FALSE(Sandbox::Exists(data + "/Public/" + user + "/.grive_state"));
  EXPECT_TRUE(Sandbox::Exists(data + "/Public/" + user + "/keep.txt"));
}

// Started with SIGCHLD ignored, as init or a web server may leave it, the
// program could collect no exit status of the commands it runs.
TEST_F(Service, CommandsRunWithSigchldAtItsDefault) {
  Runnable_User(Name("sa"));
  // The schedule script notes the SIGCHLD disposition of the program that
  // runs it: the first vellora-service among its ancestors.
  Script(box.Bin() + "vellora-schedule",
         "(p=$PPID\n"
         " while [ \"$p\" -gt 1 ]; do\n"
         "   read -r comm </proc/$p/comm\n"
         "   if [ \"$comm\" = vellora-service ]; then\n"
         "     sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$p/status >>\"$VELLORA_ROOT/sigign.log\"\n"
         "     break\n"
         "   fi\n"
         "   stat=$(cat /proc/$p/stat); stat=${stat##*) }; set -- $stat; p=$2\n"
         " done)\n"
         "exec \"${0%/*}/vellora-schedule-real\" \"$@\"\n");
  T_RUN_RESULT_ r = box.Run({"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 127",
                             box.Bin() + "vellora-service", "start"});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> masks = Lines(Sandbox::Read_File(box.Root() + "/sigign.log"));
  ASSERT_EQ(1u, masks.size());
  const unsigned long long sigchld_bit = 1ULL << (SIGCHLD - 1);
  EXPECT_EQ(0u, strtoull(masks[0].c_str(), nullptr, 16) & sigchld_bit) << masks[0];
  EXPECT_EQ(1u, Entries(Name("sa")).size());
}

// A user's lock held by someone else (any account that can open the user's
// folder can hold it) delays the other users by a moment only: they are
// started while the service still waits for the held one, which is tried
// again after them and started once its lock is let go.
TEST_F(Service, AHeldLockDelaysNoOtherUserAndIsTriedAgainAtTheEnd) {
  const std::string ann = Name("sa"), bob = Name("sb"), cat = Name("sc");
  for (const std::string& u : {ann, bob, cat}) Runnable_User(u);
  int held = open((box.User_Dir(ann) + "/.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));

  std::atomic<bool> ended(false);
  T_RUN_RESULT_ r;
  std::thread start([&] {
    r = Service_Run({"start"});
    ended = true;
  });
  const std::string su_log = box.Root() + "/su.log";
  bool others = Sandbox::Wait_For([&] {
    std::vector<std::string> ran = Lines(Sandbox::Read_File(su_log));
    return Entries(bob).size() == 1 && Entries(cat).size() == 1 &&
           std::count(ran.begin(), ran.end(), bob) == 1 && std::count(ran.begin(), ran.end(), cat) == 1;
  });
  EXPECT_TRUE(others);
  EXPECT_FALSE(ended) << "the held user is still waited for";
  EXPECT_TRUE(Entries(ann).empty());
  close(held);
  start.join();
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1u, Entries(ann).size());
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Lines(Sandbox::Read_File(su_log)).size() >= 3; }));
  EXPECT_EQ(Sorted({ann, bob, cat}), Sorted(Lines(Sandbox::Read_File(su_log))));
  EXPECT_FALSE(Has_Engine_Files(ann));
}

// A lock held for longer than any action holds it: the others are started,
// the held user is reported and left as it was.
TEST_F(Service, LockHeldThroughTheStartIsReported) {
  const std::string ann = Name("sa"), bob = Name("sb");
  for (const std::string& u : {ann, bob}) Runnable_User(u);
  int held = open((box.User_Dir(ann) + "/.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  T_RUN_RESULT_ r = Service_Run({"start"});
  close(held);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("vellora-service: " + ann + ": not started: its settings stayed locked\n", r.err);
  EXPECT_TRUE(Entries(ann).empty());
  EXPECT_EQ(1u, Entries(bob).size());
  EXPECT_TRUE(Has_Engine_Files(ann));
  EXPECT_FALSE(Has_Engine_Files(bob));
}

// Engines that run on without their wrapper, as the accounts they belong
// to: a stop finds the user's by owner and config folder, and leaves alone
// another account's process that merely names that folder, and root's.
TEST_F(Service, StopEndsAnAccountsEngineWhoseWrapperIsGone) {
  if (geteuid() != 0) GTEST_SKIP() << "making accounts needs root";
  Test_Accounts accounts;
  ASSERT_EQ("", accounts.Make("vlcruns", false));
  ASSERT_EQ("", accounts.Make("vlcother", false));
  const struct passwd* pw = getpwnam("vlcruns");
  ASSERT_NE(nullptr, pw);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  pw = getpwnam("vlcother");
  ASSERT_NE(nullptr, pw);
  const uid_t other_uid = pw->pw_uid;
  const gid_t other_gid = pw->pw_gid;
  Runnable_User("vlcruns");
  const std::string conf = box.User_Dir("vlcruns");

  // An engine's command line, without a wrapper above it. The sandbox is
  // closed to the accounts: the engine is a script in a folder of its own.
  char shared[] = "/tmp/vellora-engine-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(shared));
  chmod(shared, 0755);
  const std::string program = std::string(shared) + "/grive";
  Script(program, "while :; do sleep 1; done\n");
  auto engine = [&](uid_t as, gid_t as_group) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(as_group) != 0 || setuid(as) != 0) _exit(126);
      execl("/bin/sh", "/bin/sh", program.c_str(), "--config-dir", conf.c_str(), "-U",
            (char*)nullptr);
      _exit(127);
    }
    return pid;
  };
  pid_t mine = engine(uid, gid);
  pid_t others = engine(other_uid, other_gid);
  pid_t roots = engine(0, 0);
  // No assertion ends the test before its processes and folder are gone.
  EXPECT_TRUE(Sandbox::Wait_For([&] {
    for (pid_t pid : {mine, others, roots}) {
      std::string args = Sandbox::Read_File("/proc/" + std::to_string(pid) + "/cmdline");
      if (args.find("--config-dir") == std::string::npos) return false;
    }
    return true;
  }));

  EXPECT_EQ(0, Service_Run({"stop"}).status);
  int status = 0;
  EXPECT_EQ(mine, waitpid(mine, &status, WNOHANG));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(0, waitpid(others, nullptr, WNOHANG)) << "another account's process runs on";
  EXPECT_EQ(0, waitpid(roots, nullptr, WNOHANG)) << "root's runs on: vlcruns has an account";
  for (pid_t pid : {others, roots, mine}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  unlink(program.c_str());
  rmdir(shared);
}

}  // namespace
