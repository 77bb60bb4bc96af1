// Faults injected under the installed system: an app etc directory that the
// endpoint may not write, a disk that fills up while a settings file is
// rewritten, and an engine or script that is missing, fails or is killed.
// Each must give the reply that the system specifies for it, and nothing
// already stored may be lost: the settings file stays whole and as it was
// unless the request itself changes it, the account stays linked, and other
// users' settings and schedule entries stay. The figures are printed for
// the README.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "reply_check.h"
#include "sandbox.h"

namespace {

using reply_check::Is_Well_Formed_Reply;

// Per process: the faults set up and the stored items found lost.
int g_faults = 0;
int g_lost = 0;

class Figures : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("[ figures  ] faults injected %d, data lost %d\n", g_faults, g_lost);
  }
};
[[maybe_unused]] const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new Figures);

const std::string SETTINGS =
    "[user]\npaused=\"No\"\nfolder=\"/Public/data\"\nsync=\"upload\"\nerror=\"0\"\n"
    "last_file_size=\"1234\"\n";
// The other user is paused, so that a service start leaves its entry alone.
const std::string OTHER_SETTINGS =
    "[user]\npaused=\"Yes\"\nfolder=\"/Public/data\"\nsync=\"upload\"\n";

bool Ends_With(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A user with everything a linked, running user has stored, and another
// user beside it whose files and schedule entry no request here may touch.
class Stored : public ::testing::Test {
 protected:
  void SetUp() override {
    tag = sbx.Root().substr(sbx.Root().size() - 6);
    user = "f" + tag + "u";
    other = "o" + tag + "u";
    for (const std::string& u : {user, other}) {
      Sandbox::Make_Dirs(sbx.User_Dir(u));
      chmod(sbx.User_Dir(u).c_str(), 0777);
      Sandbox::Write_File(Settings_Path(sbx, u), u == user ? SETTINGS : OTHER_SETTINGS);
      Sandbox::Write_File(sbx.User_Dir(u) + "/.grive", "acct\n");
    }
    Make_Sync_Folder(sbx, "data", {{"a.txt", "a"}});
    T_RUN_RESULT_ r = sbx.Run({sbx.Bin() + "addcron.sh", other,
                               "*/5 * * * * '/bin/true' '" + other + "'", "app@vellora"});
    ASSERT_EQ(r.status, 0) << r.err;
    other_entry = Schedule_Of(sbx, other);
    ASSERT_EQ(other_entry.size(), 1u);
  }

  void TearDown() override {
    EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
    // The other user's settings, account and schedule entry.
    Expect_Kept(Sandbox::Read_File(Settings_Path(sbx, other)) == OTHER_SETTINGS, "other settings");
    Expect_Kept(Sandbox::Read_File(sbx.User_Dir(other) + "/.grive") == "acct\n", "other account");
    Expect_Kept(Schedule_Of(sbx, other) == other_entry, "other schedule entry");
    Expect_No_Temporary_File();
  }

  // One stored item, counted in the figures when it is lost.
  void Expect_Kept(bool kept, const std::string& what) {
    EXPECT_TRUE(kept) << what << " lost";
    if (!kept) g_lost++;
  }

  void Expect_No_Temporary_File() {
    for (const std::string& path : Sandbox::List_Tree(sbx.Root())) {
      std::string name = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << path;
    }
  }

  std::string Settings() const { return Sandbox::Read_File(Settings_Path(sbx, user)); }

  T_RUN_RESULT_ Cgi(const std::string& query) const { return sbx.Cgi(query, user); }

  Sandbox sbx;
  std::string tag, user, other;
  std::vector<std::string> other_entry;
};

// ---- The app etc directory not writable ---------------------------------------

class EtcNotWritable : public Stored {
 protected:
  void SetUp() override {
    Stored::SetUp();
    if (geteuid() == 0) {
      // Root writes through any mode: the requests run as nobody, who must
      // be able to read the installed tree, so the libraries are copied in.
      if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
      Localize_Libraries();
      T_RUN_RESULT_ probe =
          Run_Unprivileged({"/bin/sh", "-c", "test -r \"$0\"", sbx.Bin() + "vellora-cgi"});
      if (probe.status != 0) GTEST_SKIP() << "nobody cannot read the sandbox: " << probe.err;
    }
    chmod(sbx.Etc().c_str(), 0555);
    chmod(sbx.User_Dir(user).c_str(), 0555);
    g_faults++;
  }

  void TearDown() override {
    chmod(sbx.Etc().c_str(), 0777);
    chmod(sbx.User_Dir(user).c_str(), 0777);
    Stored::TearDown();
  }

  void Localize_Libraries() {
    std::string lib = sbx.Root() + "/usr/local/Quessel/vellora/lib";
    char target[4096];
    ssize_t n = readlink(lib.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = '\0';
    ASSERT_EQ(unlink(lib.c_str()), 0);
    Sandbox::Make_Dirs(lib);
    for (const std::string& name : Sandbox::List_Tree(target)) {
      Sandbox::Write_File(lib + "/" + name, Sandbox::Read_File(std::string(target) + "/" + name));
    }
  }

  // As nobody when the test runs as root, as the test's own account else.
  T_RUN_RESULT_ Run_Unprivileged(std::vector<std::string> argv,
                                 const std::map<std::string, std::string>& env = {}) const {
    if (geteuid() == 0) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return sbx.Run(argv, env);
  }

  T_RUN_RESULT_ Cgi_As(const std::string& query, const std::string& as) const {
    std::map<std::string, std::string> env = Request_Env(query, Page_Method(query));
    env["REMOTE_USER"] = as;
    return Run_Unprivileged({sbx.Bin() + "vellora-cgi"}, env);
  }
};

TEST_F(EtcNotWritable, NewUserGetsTheDefaultsUnwrittenAndNothingIsMade) {
  const std::string fresh = "n" + tag + "u";
  T_RUN_RESULT_ r = Cgi_As("act=status", fresh);
  EXPECT_TRUE(Is_Well_Formed_Reply(r.out));
  // The settings that could not be written read as absent: not paused, no
  // folder, so the folder error leads.
  EXPECT_NE(r.out.find("\"token\": \"\", \"url\": "), std::string::npos) << r.out;
  EXPECT_TRUE(Ends_With(r.out,
                        "\"paused\": false, \"folder\": \"\", \"sync\": \"\", "
                        "\"last_exec\": false, \"status\": \"error\", \"err_msg\": 5611 }"))
      << r.out;
  // The token action cannot make the folder either.
  r = Cgi_As("act=token&token=vellora-acct&name=" + fresh + "&callback=cb", fresh);
  EXPECT_EQ(r.out, SCRIPT_HEADER + "cb(" + Code_Body(5006) + ")");
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(fresh)));
}

TEST_F(EtcNotWritable, StoredUserReadsAsStoredAndWritesFailWithoutLoss) {
  T_RUN_RESULT_ r = Cgi_As("act=status", user);
  EXPECT_TRUE(Is_Well_Formed_Reply(r.out));
  EXPECT_NE(r.out.find("\"token\": \"true\", \"name\": \"acct\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"paused\": false, \"folder\": \"/Public/data\", \"sync\": \"upload\""),
            std::string::npos)
      << r.out;
  // Neither the schedule nor the settings can be changed: a pause and a
  // folder choice are both refused.
  EXPECT_EQ(Cgi_As("act=paused&paused=true", user).out, Json_Code(5006));
  EXPECT_EQ(Cgi_As("act=folder&folder=/Public/data&sync=upload", user).out, Json_Code(5006));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  Expect_Kept(Settings() == SETTINGS, "settings");
  Expect_Kept(Sandbox::Read_File(sbx.User_Dir(user) + "/.grive") == "acct\n", "account");
}

// ---- The disk full while the settings are rewritten -------------------------------

class DiskFull : public Stored {
 protected:
  void SetUp() override {
    Stored::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The user config folder becomes a file system of 64 KiB, filled up
    // after the user's files are in it.
    const std::string dir = sbx.User_Dir(user);
    std::string settings = Settings();
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted = dir;
    Sandbox::Write_File(Settings_Path(sbx, user), settings);
    Sandbox::Write_File(dir + "/.grive", "acct\n");
    // The latest run failed: the recorder will try to record it.
    Sandbox::Write_File(dir + "/grivelog", "error: the cloud drive cannot be reached\n");
    Fill(dir + "/filler");
    // The fault is there: not one more byte fits.
    Fill(dir + "/probe");
    ASSERT_EQ(Sandbox::Read_File(dir + "/probe"), "");
    unlink((dir + "/probe").c_str());
    g_faults++;
  }

  void TearDown() override {
    Stored::TearDown();
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }

  static void Fill(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096];
    memset(block, 'x', sizeof block);
    size_t size = sizeof block;
    // Page by page, then byte by byte, until nothing more is taken.
    while (size > 0) {
      if (write(fd, block, size) < 0) size /= 2;
    }
    close(fd);
  }

  std::string mounted;
};

TEST_F(DiskFull, SettersFailAndTheOldFileStaysWhole) {
  // The pause cannot be written: the setter's failure is the reply 5006.
  EXPECT_EQ(Cgi("act=paused&paused=true").out, Json_Code(5006));
  Expect_Kept(Settings() == SETTINGS, "settings after a pause");
  // The recorder finds the failed run and cannot record it.
  T_RUN_RESULT_ r = sbx.Run({sbx.Bin() + "vellora-errcheck", user});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  Expect_Kept(Settings() == SETTINGS, "settings after the recorder");
  // A folder choice whose settings cannot be written changes nothing and
  // says so.
  EXPECT_EQ(Cgi("act=folder&folder=/Public/data&sync=upload").out, Json_Code(5006));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  Expect_Kept(Settings() == SETTINGS, "settings after a folder choice");
  // What is stored still reads.
  r = Cgi("act=status");
  EXPECT_TRUE(Is_Well_Formed_Reply(r.out));
  EXPECT_NE(r.out.find("\"paused\": false, \"folder\": \"/Public/data\", \"sync\": \"upload\""),
            std::string::npos)
      << r.out;
  Expect_Kept(Sandbox::Read_File(sbx.User_Dir(user) + "/.grive") == "acct\n", "account");
}

// ---- A missing or failing engine or script ----------------------------------------

struct T_OUTSIDE_FAULT_ {
  const char* program;
  const char* fault;
  const char* script;  // what stands in its place; null: nothing does
};

// The failing stand-ins write output that would break a reply if it ever
// reached one; none of it begins with "error", so the run-error recorder
// records nothing behind the test's back.
const T_OUTSIDE_FAULT_ OUTSIDE_FAULTS[] = {
    {"grive", "Missing", nullptr},
    {"grive", "Failing", "printf '\"}{\\n%%n%%s\\n)(\\n'; echo oops >&2; exit 3\n"},
    {"grive", "Killed", "printf 'acct\\n1\\n'; kill -9 $$\n"},
    {"grivewrap.sh", "Missing", nullptr},
    {"grivewrap.sh", "Failing", "printf '\"}{\\n'; echo oops >&2; exit 3\n"},
    {"addcron.sh", "Missing", nullptr},
    {"addcron.sh", "Failing", "printf '\"}{\\n'; echo oops >&2; exit 3\n"},
    {"delcron.sh", "Missing", nullptr},
    {"delcron.sh", "Failing", "printf '\"}{\\n'; echo oops >&2; kill -9 $$\n"},
};

class OutsideFault : public Stored, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    Stored::SetUp();
    const T_OUTSIDE_FAULT_& f = OUTSIDE_FAULTS[GetParam()];
    if (f.script == nullptr) {
      ASSERT_EQ(unlink((sbx.Bin() + f.program).c_str()), 0);
    } else {
      Replace_Program(sbx, f.program, f.script);
    }
    engine_faulty = std::string(f.program) == "grive";
    g_faults++;
  }

  // The settings as the requests so far must have left them.
  void Expect_Settings(const std::string& paused, const std::string& what) {
    bool kept = Setting(sbx, user, "paused") == paused &&
                Setting(sbx, user, "folder") == "/Public/data" &&
                Setting(sbx, user, "sync") == "upload" && Setting(sbx, user, "error") == "0" &&
                Setting(sbx, user, "last_file_size") == "1234";
    Expect_Kept(kept, "settings after " + what + ":\n" + Settings());
    Expect_Kept(Sandbox::Read_File(sbx.User_Dir(user) + "/.grive") == "acct\n",
                "account after " + what);
  }

  bool engine_faulty = false;
};

TEST_P(OutsideFault, EveryActionGivesItsReplyAndKeepsWhatIsStored) {
  // Only the account query's status changes a status report.
  T_RUN_RESULT_ r = Cgi("act=status");
  EXPECT_TRUE(Is_Well_Formed_Reply(r.out)) << r.out;
  if (engine_faulty) {
    EXPECT_NE(r.out.find("\"token\": \"false\", \"paused\""), std::string::npos) << r.out;
    EXPECT_TRUE(Ends_With(r.out, "\"status\": \"error\", \"err_msg\": 5601 }")) << r.out;
  } else {
    EXPECT_NE(r.out.find("\"token\": \"true\", \"name\": \"acct\""), std::string::npos) << r.out;
  }
  const std::string program = OUTSIDE_FAULTS[GetParam()].program;
  // The token exchange succeeds only when the engine ran, ended with
  // success and left the account's authorization: a missing, failing or
  // killed engine links nothing.
  EXPECT_EQ(Cgi("act=token&token=vellora-acct&name=" + user + "&callback=cb").out,
            SCRIPT_HEADER + "cb(" +
                (engine_faulty ? Code_Body(5001) : std::string(SUCCESS_BODY)) + ")");
  Expect_Settings("No", "the token action");

  // The folder, pause and resume actions succeed whatever the engine and
  // the wrapper do, but never when the schedule could not be changed. An
  // entry that could not be removed is still there: the action is refused
  // before anything is stored. An entry that could not be added leaves the
  // user recorded as paused, which is what a user without an entry is.
  const bool del_fails = program == "delcron.sh";
  const bool add_fails = program == "addcron.sh";
  // The user starts with no entry, so a delcron.sh that cannot say it
  // worked leaves nothing to remove: the schedule, read again, says so.
  EXPECT_EQ(Cgi("act=folder&folder=/Public/data&sync=upload").out,
            add_fails ? Json_Code(5006) : Json_Success());
  EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  Expect_Settings(add_fails ? "Yes" : "No", "a folder choice");
  EXPECT_EQ(Cgi("act=paused&paused=true").out, del_fails ? Json_Code(5006) : Json_Success());
  Expect_Settings(del_fails ? "No" : "Yes", "a pause");
  EXPECT_EQ(Cgi("act=paused&paused=false").out,
            del_fails || add_fails ? Json_Code(5006) : Json_Success());
  EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  const std::string paused = add_fails ? "Yes" : "No";
  Expect_Settings(paused, "a resume");
  // No run was started where the entry could not be added.
  if (add_fails) {
    EXPECT_FALSE(Sandbox::Exists(sbx.Path("su.log")));
  }

  // The service program goes through every user all the same. The stop
  // removes the other user's entry too: it changes the schedule for every
  // user at once through the schedule's writer, not delcron.sh.
  for (const char* command : {"start", "stop"}) {
    r = sbx.Run({sbx.Bin() + "vellora-service", command});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  }
  Expect_Settings(paused, "the service program");
  other_entry.clear();

  // The unlink removes the user's folder only once the entry is gone: an
  // entry left for a folder that is gone would sync an unlinked account.
  // The stop has removed it already, so the unlink goes through whatever
  // delcron.sh says.
  EXPECT_EQ(Cgi("act=unlink").out, Json_Success());
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(user)));
}

std::string Fault_Name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = OUTSIDE_FAULTS[info.param].program;
  name = name.substr(0, name.find('.'));
  name[0] = (char)toupper(name[0]);
  return name + OUTSIDE_FAULTS[info.param].fault;
}

INSTANTIATE_TEST_SUITE_P(Programs, OutsideFault,
                         ::testing::Range<size_t>(0,
                                                  sizeof OUTSIDE_FAULTS / sizeof OUTSIDE_FAULTS[0]),
                         Fault_Name);

}  // namespace
