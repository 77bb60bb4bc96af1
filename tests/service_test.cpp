// vellora-service run installed in a sandbox root with several users.
//
// The sandbox's addcron.sh is wrapped by one that notes, for each call,
// whether .grive and .grive_state are still in the user's sync folder, and
// grivewrap.sh is replaced by one that only notes its arguments: a started
// run shows in su.log (the stand-in su) and wrap.log.
//
// Users are given names unique to the sandbox: the engine processes are
// stopped by a search of every process of the machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

const std::string USAGE = "usage: $0 {start|stop|deluser $NAME}";
const std::string TAG = "app@vellora";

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
    ASSERT_EQ(0, rename((bin + "addcron.sh").c_str(), (bin + "addcron-real.sh").c_str()));
    Script(bin + "addcron.sh",
           "dir=\"$VELLORA_ROOT/volume1/Public/$1\"\n"
           "g=gone; [ -e \"$dir/.grive\" ] && g=there\n"
           "s=gone; [ -e \"$dir/.grive_state\" ] && s=there\n"
           "printf '%s %s %s\\n' \"$1\" \"$g\" \"$s\" >>\"$VELLORA_ROOT/addcron.log\"\n"
           "exec \"${0%/*}/addcron-real.sh\" \"$@\"\n");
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
    T_RUN_RESULT_ r = box.Run({box.Bin() + "addcron-real.sh", user,
                               "*/5 * * * * /bin/true", TAG});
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

  // An engine process of the user, as a wrapper run would leave it.
  void Start_Engine(const std::string& user) {
    std::string script = box.Bin() + "grive";
    std::string conf = box.User_Dir(user);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", script.c_str(), "--config-dir", conf.c_str(), (char*)nullptr);
      _exit(127);
    }
    engines[user] = pid;
  }

  // True once the user's engine has ended by SIGTERM; false while it runs.
  bool Engine_Stopped(const std::string& user) {
    pid_t pid = engines.at(user);
    int status = 0;
    bool ended = Sandbox::Wait_For([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10);
    if (!ended) return false;
    engines.erase(user);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }

  bool Engine_Running(const std::string& user) const {
    return waitpid(engines.at(user), nullptr, WNOHANG) == 0;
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
  std::vector<std::string> tree = Sandbox::List_Tree(box.Root());

  for (const std::string& name : {std::string(".."), nested, std::string("../etc")}) {
    T_RUN_RESULT_ r = Service_Run({"deluser", name});
    EXPECT_EQ(0, r.status) << name;
    EXPECT_EQ("", r.out) << name;
  }
  EXPECT_EQ(tree, Sandbox::List_Tree(box.Root()));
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

}  // namespace
