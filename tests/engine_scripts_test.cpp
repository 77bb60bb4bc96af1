// The stand-ins for the sync engine and its scripts, run as installed in a
// sandbox root: the engine's token, status and sync pass with its run log,
// the wrapper's one-pass rule and log rotation, and the schedule scripts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine_run_log_test.h"
#include "sandbox.h"

namespace {

// Runs the engine, wrapper and schedule scripts as real child processes in a sandbox root and
// judges them by exit status, log text and the files they leave. The engine tests follow one path:
// Link puts an authorization in the user's config folder, Pass runs the wrapper for that user, and
// Log reads back what the pass wrote. An account has to be linked before a pass can succeed. The
// schedule tests change the sandbox crontab through the scripts and compare its whole text, so an
// unwanted change to another entry shows too. The sandbox is a fixture member, so no test sees
// another's files.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps user names apart between test programs running at once, which matters
    // where a test searches the process list for the user.
    m_user = "eng" + std::to_string(getpid());
    m_conf = m_box.User_Dir(m_user);
    m_local = m_box.Volume() + "/Public/sync";
    // The config folder must exist before the first run: Run_In changes into it, and a failed cd
    // would end the command before the program starts.
    Sandbox::Make_Dirs(m_conf);
    Sandbox::Make_Dirs(m_local);
  }

  // Runs a program of the app bin directory in the given folder.
  T_RUN_RESULT_ Run_In(const std::string& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
    // The first word after the script becomes $0 and the rest "$@", so the folder and the
    // arguments are never parsed as shell text: quotes, newlines and "$(d)" arrive as they are.
    // The exec puts the program in the shell's place, so its own exit status is what comes back.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir,
                                     m_box.Bin() + args[0]};
    // The first argument was used up as the program's name, so the list must not be empty.
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return m_box.Run(argv, env);
  }
  T_RUN_RESULT_ Link(const std::string& account) {
    // Run in the config folder because the engine writes .grive into the folder it is started in.
    return Run_In(m_conf, {"grive", "--token", "vellora-" + account});
  }
  T_RUN_RESULT_ Pass(const std::vector<std::string>& flags,
                     const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"grivewrap.sh", m_user, m_local};
    args.insert(args.end(), flags.begin(), flags.end());
    // Started from "/" so that the wrapper has to find the config folder from the user's name, not
    // from where it happens to run.
    return Run_In("/", args, env);
  }
  // Starts a program of the app bin directory and leaves it running.
  void Start(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    // Here "sh" fills $0 and "$@" begins with the program. The shell returns at once because of
    // the final "&", and the redirections keep the program left behind from holding the streams
    // that Run captures.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd / && \"$@\" </dev/null >/dev/null 2>&1 &",
                                     "sh", m_box.Bin() + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    m_box.Run(argv, env);
  }
  // The cloud is a plain folder for each account under the sandbox root, so a test can plant and
  // read remote files directly.
  std::string Cloud(const std::string& account) { return m_box.Root() + "/cloud/" + account; }
  std::string Log(const std::string& name = "grivelog") {
    return Sandbox::Read_File(m_conf + "/" + name);
  }

  Sandbox m_box;
  std::string m_user, m_conf, m_local;
};

TEST_F(EngineTest, TokenLinksOnlyTheDocumentedCodeForm) {
  // Among these are a missing prefix, a prefix with no account, capitals on either side of the
  // dash, and characters that would mean something to a shell or in a path.
  const char* refused[] = {"",          "acct1",         "vellora-",        "vellora-Acct1",
                           "vellora-a b", "vellora-a;id", "vellora-a/../b", "Vellora-acct1"};
  for (const char* code : refused) {
    T_RUN_RESULT_ r = Run_In(m_conf, {"grive", "--token", code});
    EXPECT_NE(0, r.status) << code;
    // A refusal must leave no authorization behind, or the next status or pass would take the
    // account as linked.
    EXPECT_FALSE(Sandbox::Exists(m_conf + "/.grive")) << code;
  }
  // Every character here is allowed; the code is refused for its length alone.
  EXPECT_NE(0, Run_In(m_conf, {"grive", "--token", "vellora-" + std::string(65, 'a')}).status);
  EXPECT_NE(0, Run_In(m_conf, {"grive", "--token"}).status);

  std::string record = m_box.Path("grive.args");
  T_RUN_RESULT_ r = Run_In(m_conf, {"grive", "--token", "vellora-acct1"},
                           {{"VELLORA_GRIVE_RECORD", record}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("acct1\n", Sandbox::Read_File(m_conf + "/.grive"));
  EXPECT_EQ((std::vector<std::string>{"--token", "vellora-acct1"}),
            Split_Nul(Sandbox::Read_File(record)));

  // The record keeps each argument whole, whatever it holds.
  Run_In(m_conf, {"grive", "--token", "a 'b' \"c\" $(d)\n"}, {{"VELLORA_GRIVE_RECORD", record}});
  // The record is appended to, so the first run's two arguments come before the second's. The NUL
  // after each argument lets the final newline of the last one survive.
  EXPECT_EQ((std::vector<std::string>{"--token", "vellora-acct1", "--token", "a 'b' \"c\" $(d)\n"}),
            Split_Nul(Sandbox::Read_File(record)));
}

TEST_F(EngineTest, StatusNeedsALinkedAccount) {
  EXPECT_NE(0, Run_In(m_conf, {"grive", "--status"}).status);
  ASSERT_EQ(0, Link("acct2").status);
  Sandbox::Make_Dirs(Cloud("acct2") + "/d");
  Sandbox::Write_File(Cloud("acct2") + "/d/f", "12345");
  Sandbox::Write_File(Cloud("acct2") + "/g", "678");

  T_RUN_RESULT_ r = Run_In(m_conf, {"grive", "--status"});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(5u, lines.size()) << r.out;
  EXPECT_EQ("acct2", lines[0]);
  // The cloud holds 5 bytes in d/f and 3 in g, 8 in all: this number must be greater than that,
  // and the next two equal to it.
  EXPECT_GT(std::stoll(lines[1]), 8);
  EXPECT_EQ("8", lines[2]);
  EXPECT_EQ("8", lines[3]);
  EXPECT_EQ("0", lines[4]);
  // Lines gives the same five lines with or without a final newline, so the newline needs a check
  // of its own.
  EXPECT_EQ('\n', r.out.back());
}

TEST_F(EngineTest, PassCopiesByModeAndWritesTheRunLog) {
  ASSERT_EQ(0, Link("acct3").status);
  Sandbox::Make_Dirs(m_local + "/sub dir");
  Sandbox::Write_File(m_local + "/a.txt", "local a");
  Sandbox::Write_File(m_local + "/sub dir/b 'q'.txt", "local b");
  // A user's file that happens to share the authorization's name: it must be neither uploaded nor
  // listed in the log.
  Sandbox::Write_File(m_local + "/.grive", "not the engine's");
  Sandbox::Make_Dirs(Cloud("acct3"));
  Sandbox::Write_File(Cloud("acct3") + "/c.txt", "cloud c");

  // No mode flag: a pass that copies nothing.
  EXPECT_EQ(0, Pass({}).status);
  // With no files a finished log is exactly five lines, the second beginning with "0 ".
  EXPECT_TRUE(Is_Finished_Log(Log(), {}));
  EXPECT_FALSE(Sandbox::Exists(Cloud("acct3") + "/a.txt"));

  EXPECT_EQ(0, Pass({"-U"}).status);
  // Two files make 2 + 5 = 7 lines, and the names must come in this order. The cloud's c.txt is
  // left alone, as -U only sends.
  EXPECT_TRUE(Is_Finished_Log(Log(), {"a.txt", "sub dir/b 'q'.txt"}));
  EXPECT_EQ("local b", Sandbox::Read_File(Cloud("acct3") + "/sub dir/b 'q'.txt"));
  EXPECT_FALSE(Sandbox::Exists(Cloud("acct3") + "/.grive"));
  EXPECT_FALSE(Sandbox::Exists(m_local + "/c.txt"));

  EXPECT_EQ(0, Pass({"-D"}).status);
  // The two files uploaded before are the same on both sides by now, so only c.txt is counted and
  // named.
  EXPECT_TRUE(Is_Finished_Log(Log(), {"c.txt"}));
  EXPECT_EQ("cloud c", Sandbox::Read_File(m_local + "/c.txt"));

  // Both ways: what changed on either side goes across, nothing else.
  sleep(1);
  // The one-second pause before this write gives it a later time than the earlier copies, even
  // where times are compared in whole seconds.
  Sandbox::Write_File(m_local + "/a.txt", "local a, changed");
  Sandbox::Write_File(Cloud("acct3") + "/new.txt", "cloud new");
  EXPECT_EQ(0, Pass({"-U", "-D"}).status);
  EXPECT_TRUE(Is_Finished_Log(Log(), {"a.txt", "new.txt"}));
  EXPECT_EQ("local a, changed", Sandbox::Read_File(Cloud("acct3") + "/a.txt"));
  EXPECT_EQ("cloud new", Sandbox::Read_File(m_local + "/new.txt"));
  // A repeat finds nothing to do, which shows that a copy leaves both sides looking equal and does
  // not bounce back on the next pass.
  EXPECT_EQ(0, Pass({"-U", "-D"}).status);
  EXPECT_TRUE(Is_Finished_Log(Log(), {}));
}

TEST_F(EngineTest, FullDiskNamesTheFileBeforeTheErrorLine) {
  ASSERT_EQ(0, Link("acct4").status);
  Sandbox::Make_Dirs(Cloud("acct4") + "/photos");
  Sandbox::Write_File(Cloud("acct4") + "/photos/a b.jpg", std::string(1000, 'p'));

  T_RUN_RESULT_ r = Pass({"-D"}, {{"VELLORA_GRIVE_DISK_FULL", "1"}});
  EXPECT_NE(0, r.status);
  std::vector<std::string> lines = Lines(Log());
  // Start, count, "CountEnd", the file and the error. The length equals that of a finished empty
  // pass, so the content has to tell them apart.
  ASSERT_EQ(5u, lines.size()) << Log();
  EXPECT_EQ("Synchronizing files", Message(lines[0]));
  EXPECT_EQ("CountEnd", Message(lines[2]));
  // The file's line comes just before the error, so a reader can tell which file was in transfer
  // when the disk filled.
  EXPECT_EQ("/photos/a b.jpg", Quoted_Path(lines[3]));
  EXPECT_EQ("error", lines[4].substr(0, 5));
  EXPECT_NE(std::string::npos, lines[4].find("No space left on device"));
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("Finished!"));

  // The partial file is left dated old, so the next pass fetches it again.
  EXPECT_EQ(500, (int)Sandbox::Read_File(m_local + "/photos/a b.jpg").size());
  // Both directions are on, so the 500-byte piece could also be taken for a local change; it must
  // not be sent over the whole file in the cloud.
  EXPECT_EQ(0, Pass({"-U", "-D"}).status);
  EXPECT_TRUE(Is_Finished_Log(Log(), {"photos/a b.jpg"}));
  EXPECT_EQ(std::string(1000, 'p'), Sandbox::Read_File(m_local + "/photos/a b.jpg"));
}

TEST_F(EngineTest, FailedOrUnlinkedPassWritesAnErrorLine) {
  // The unlinked round comes first because a link, once made, stays in the config folder for the
  // rest of the test.
  for (bool linked : {false, true}) {
    if (linked) {
      ASSERT_EQ(0, Link("acct5").status);
    }
    T_RUN_RESULT_ r = Pass({"-U"}, {{"VELLORA_GRIVE_FAIL", linked ? "1" : ""}});
    EXPECT_NE(0, r.status);
    bool error_line = false;
    for (const std::string& line : Lines(Log())) {
      if (line.compare(0, 5, "error") == 0) error_line = true;
      EXPECT_EQ(std::string::npos, line.find("Finished!"));
      // The full-disk message belongs to that failure alone, so a reader can tell it from other
      // errors.
      EXPECT_EQ(std::string::npos, line.find("No space left on device"));
    }
    EXPECT_TRUE(error_line) << Log();
  }
}

TEST_F(EngineTest, WrapperRunsOnePassPerUserAndShowsInTheProcessList) {
  ASSERT_EQ(0, Link("acct6").status);
  for (const char* name : {"one", "two", "three"}) Sandbox::Write_File(m_local + "/" + name, name);
  // A second per file leaves time to look at the pass while it runs.
  Start({"grivewrap.sh", m_user, m_local, "-U"}, {{"VELLORA_GRIVE_DELAY", "1"}});
  // The first upload line proves that the pass is under way and, at a second per file, still has
  // work left when the process list is read.
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Log().find("upload \"./") != std::string::npos; }));

  // The wrapper's arguments name it and then the user; the engine's name
  // the user's config folder, but not the wrapper.
  const std::string wrapper = "grivewrap.sh " + m_user + " ";
  bool wrapper_seen = false, engine_seen = false;
  for (const T_PROCESS_& p : m_box.Processes()) {
    if (p.args.find(wrapper) != std::string::npos) wrapper_seen = true;
    if (p.args.find(m_box.Bin() + "grive --config-dir " + m_conf + " ") != std::string::npos) {
      engine_seen = true;
    }
  }
  EXPECT_TRUE(wrapper_seen);
  EXPECT_TRUE(engine_seen);

  // A second pass for the same user waits for the first, then runs its own.
  EXPECT_EQ(0, Pass({"-U"}).status);
  // The first pass's log was moved aside whole, not cut short or mixed with the second's. Its
  // files are in name order, not in the order they were made.
  EXPECT_TRUE(Is_Finished_Log(Log("grivelog.1"), {"one", "three", "two"}));
  // The second pass started after the first had uploaded everything, so it copies nothing.
  EXPECT_TRUE(Is_Finished_Log(Log(), {}));
  EXPECT_FALSE(Sandbox::Exists(m_conf + "/grivelog.2"));
}

// A link planted where the log goes is removed, never written through.
TEST_F(EngineTest, WrapperWritesNoLogThroughALink) {
  ASSERT_EQ(0, Link("acct9").status);
  const std::string victim = m_box.Path("victim");
  Sandbox::Write_File(victim, "keep");
  // The second target does not exist: writing through that link would create it.
  for (const std::string& target : {victim, m_box.Path("absent")}) {
    SCOPED_TRACE(target);
    // In the second round the log of the first is still there, and symlink fails on a name in use.
    // In the first round there is nothing to remove and the failure is ignored.
    unlink((m_conf + "/grivelog").c_str());
    ASSERT_EQ(0, symlink(target.c_str(), (m_conf + "/grivelog").c_str()));
    EXPECT_EQ(0, Pass({"-U"}).status);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was left and report the file
    // behind it.
    ASSERT_EQ(0, lstat((m_conf + "/grivelog").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(Is_Finished_Log(Log(), {}));
    EXPECT_EQ("keep", Sandbox::Read_File(victim));
    EXPECT_FALSE(Sandbox::Exists(m_box.Path("absent")));
  }
}

TEST_F(EngineTest, WrapperKeepsThreeOlderLogs) {
  ASSERT_EQ(0, Link("acct7").status);
  // A new file for each pass makes each log name its own pass. After the fifth, grivelog holds f5,
  // .1 holds f4, .2 holds f3 and .3 holds f2, while the log of f1 is gone.
  for (int pass = 1; pass <= 5; ++pass) {
    Sandbox::Write_File(m_local + "/f" + std::to_string(pass), "x");
    ASSERT_EQ(0, Pass({"-U"}).status);
  }
  std::vector<std::string> logs;
  for (const std::string& name : Sandbox::List_Tree(m_conf)) {
    if (name.compare(0, 8, "grivelog") == 0) logs.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"grivelog", "grivelog.1", "grivelog.2", "grivelog.3"}), logs);
  EXPECT_TRUE(Is_Finished_Log(Log(), {"f5"}));
  EXPECT_TRUE(Is_Finished_Log(Log("grivelog.1"), {"f4"}));
  EXPECT_TRUE(Is_Finished_Log(Log("grivelog.3"), {"f2"}));
}

TEST_F(EngineTest, WrapperRunsErrcheckAfterAFailedPassOnly) {
  ASSERT_EQ(0, Link("acct8").status);
  std::string errcheck = m_box.Bin() + "vellora-errcheck";
  std::string record = m_box.Path("errcheck.args");
  // It notes the user only while the pass still holds its lock (no new pass
  // can rotate the log it reads) and the config folder is free for the
  // settings writers, which lock it for each change.
  Sandbox::Write_File(errcheck,
                      "#!/bin/sh\n"
                      "conf=\"$VELLORA_ROOT/usr/local/Quessel/vellora/etc/$1\"\n"
                      "flock -n \"$conf/.grive\" true && exit 1\n"
                      "flock -n \"$conf\" printf '%s\\n' \"$1\" >>\"$VELLORA_ROOT/errcheck.args\"\n");
  // The script exits without a note if it can take the lock on .grive, since the pass has then let
  // go of it. A line in the record therefore proves both conditions at once.
  chmod(errcheck.c_str(), 0755);

  EXPECT_EQ(0, Pass({"-U"}).status);
  EXPECT_FALSE(Sandbox::Exists(record));
  EXPECT_NE(0, Pass({"-U"}, {{"VELLORA_GRIVE_FAIL", "1"}}).status);
  EXPECT_EQ(m_user + "\n", Sandbox::Read_File(record));

  // An engine ended by a signal was stopped: no failure to record.
  const std::string engine = m_box.Bin() + "grive";
  const std::string real_engine = Sandbox::Read_File(engine);
  for (const char* sig : {"TERM", "KILL"}) {
    // "$$" is the script's own process id, so the engine really dies of the signal instead of
    // exiting with a number.
    Sandbox::Write_File(engine, std::string("#!/bin/sh\nkill -") + sig + " $$\n");
    // The wrapper passes the shell's form of the status on: 128 + 15 = 143 for TERM and 128 + 9 =
    // 137 for KILL.
    EXPECT_EQ(std::string(sig) == "TERM" ? 128 + SIGTERM : 128 + SIGKILL, Pass({"-U"}).status);
    // The record is appended to, so a wrongful run would show as a second line.
    EXPECT_EQ(m_user + "\n", Sandbox::Read_File(record)) << sig;
  }
  // The last check needs an ordinary failure again, not one by signal.
  Sandbox::Write_File(engine, real_engine);

  chmod(errcheck.c_str(), 0644);
  EXPECT_NE(0, Pass({"-U"}, {{"VELLORA_GRIVE_FAIL", "1"}}).status);
  EXPECT_EQ(m_user + "\n", Sandbox::Read_File(record)) << "not executable, not run";
}

// Each test gets its own crontab under a sandbox root. Line builds what a caller hands in and
// Entry what the file should then hold, so the two must be changed together.
class ScheduleTest : public ::testing::Test {
 protected:
  T_RUN_RESULT_ Add(const std::string& user, const std::string& line,
                    const std::string& tag = "app@vellora") {
    return m_box.Run({m_box.Bin() + "addcron.sh", user, line, tag});
  }
  T_RUN_RESULT_ Del(const std::string& user, const std::string& tag = "app@vellora") {
    return m_box.Run({m_box.Bin() + "delcron.sh", user, tag});
  }
  std::string Tab() { return Sandbox::Read_File(m_box.Crontab()); }
  std::string Lock() { return m_box.Root() + "/etc/.vellora-crontab.lock"; }
  static std::string Line(const std::string& user) {
    return "*/5 * * * * '/app/grivewrap.sh' '" + user + "' '/volume1/Public' -U";
  }
  static std::string Entry(const std::string& user) {
    return "*/5 * * * * " + user + " '/app/grivewrap.sh' '" + user + "' '/volume1/Public' -U" +
           " # app@vellora\n";
  }

  Sandbox m_box;
};

TEST_F(ScheduleTest, DelcronRemovesOnlyThatUsersTaggedEntries) {
  const std::string untagged = "# site jobs\n0 3 * * * bob /usr/bin/true\n";
  // The last line has no newline on purpose: one must be added before the first new entry, or the
  // two would run together.
  Sandbox::Write_File(m_box.Crontab(), untagged + "0 4 * * * bob /bin/date # other@tag");
  chmod(m_box.Crontab().c_str(), 0600);

  // One name is the start of the other, and bob is added twice: the second time must succeed and
  // change nothing.
  for (const char* user : {"bob", "bobby", "bob"}) EXPECT_EQ(0, Add(user, Line(user)).status);
  EXPECT_EQ(0, Add("carol", "*/5  *\t* * *   cmd  'a  b'").status);
  const std::string others = untagged + "0 4 * * * bob /bin/date # other@tag\n";
  EXPECT_EQ(others + Entry("bob") + Entry("bobby") + "*/5 * * * * carol cmd  'a  b' # app@vellora\n",
            Tab())
      << "fields kept, command spacing kept, the same entry once";

  // Bob's untagged job and the one under another tag must stay, and so must bobby's entry.
  EXPECT_EQ(0, Del("bob").status);
  EXPECT_EQ(others + Entry("bobby") + "*/5 * * * * carol cmd  'a  b' # app@vellora\n", Tab());
  // Removing what is not there is a success, so a caller may repeat it.
  EXPECT_EQ(0, Del("bob").status);
  EXPECT_EQ(0, Del("bobby").status);
  EXPECT_EQ(0, Del("carol").status);
  EXPECT_EQ(others, Tab());

  struct stat st;
  ASSERT_EQ(0, stat(m_box.Crontab().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777) << "the file keeps its mode";
  // The lock file stays after the scripts end; it is part of the expected state, not a leftover.
  EXPECT_EQ((std::vector<std::string>{".vellora-crontab.lock", "crontab"}),
            Sandbox::List_Tree(m_box.Root() + "/etc"))
      << "no temporary file is left";
  ASSERT_EQ(0, lstat(Lock().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777) << "only the schedule's owner opens the lock";
}

// The service's many users in one replacement: the removals of many users'
// tagged entries, an exact line dropped, then the additions, each once and
// none that is there already; a request it cannot read changes nothing.
TEST_F(ScheduleTest, BatchMakesManyChangesInOneReplacement) {
  const std::string untagged = "# site jobs\n0 3 * * * bob /usr/bin/true\n";
  Sandbox::Write_File(m_box.Crontab(), untagged + Entry("bob") + Entry("bobby") + Entry("carol") +
                                           "0 4 * * * dan /bin/date # other@tag");
  auto batch = [&](const std::string& requests) {
    return m_box.Run({m_box.Bin() + "vellora-schedule", "batch"}, {}, requests);
  };
  const std::string carol = Entry("carol").substr(0, Entry("carol").size() - 1);
  // Bob's tagged entry goes, dan's stays because its tag differs, carol's goes by its exact text,
  // bobby's is there already and eve's is added once. The last newline makes an empty line, which
  // is accepted.
  EXPECT_EQ(0, batch("remove bob app@vellora\nremove dan app@vellora\ndrop " + carol +
                     "\nadd " + Entry("eve") + "add " + Entry("bobby") + "add " + Entry("eve") +
                     "\n")
                   .status);
  EXPECT_EQ(untagged + Entry("bobby") + "0 4 * * * dan /bin/date # other@tag\n" + Entry("eve"),
            Tab());
  const std::string before = Tab();
  // The last of these begins with a good add. Fay must still not appear, so the whole input has to
  // be checked before the crontab is replaced.
  for (const std::string& bad : std::vector<std::string>{"add\n", "remove bob\n", "remove a b c\n", "add x\rz\n",
                                 "del bob app@vellora\n", "add " + Entry("fay") + "drop\n"}) {
    EXPECT_EQ(2, batch(bad).status) << bad;
    EXPECT_EQ(before, Tab()) << bad;
  }
  EXPECT_EQ(0, batch("").status);
  EXPECT_EQ(before, Tab());
}

TEST_F(ScheduleTest, RefusedArgumentsChangeNothing) {
  ASSERT_EQ(0, Add("bob", Line("bob")).status);
  const std::string before = Tab();
  // The user and the tag may be neither empty nor hold white space, and the line needs five time
  // fields and a command. A newline in it would otherwise add a second entry, here one for root.
  struct {
    std::string user, line, tag;
  } cases[] = {
      {"", Line("x"), "app@vellora"},          {"bo b", Line("x"), "app@vellora"},
      {"bo\tb", Line("x"), "app@vellora"},     {"bo\nb", Line("x"), "app@vellora"},
      {"bob", Line("x") + "\n* * * * * root id", "app@vellora"},
      {"bob", "*/5 * * * *", "app@vellora"},   {"bob", "* * * cmd", "app@vellora"},
      {"bob", Line("x"), "app vellora"},       {"bob", Line("x"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_NE(0, Add(c.user, c.line, c.tag).status) << c.user << " / " << c.line;
    EXPECT_EQ(before, Tab());
  }
  EXPECT_NE(0, Del("").status);
  EXPECT_EQ(before, Tab());
  // No entry's user field holds white space: such a user has none, which
  // is all a removal promises, and nobody else's entry goes.
  for (const char* user : {"bo b", "bob\nbobby"}) {
    EXPECT_EQ(0, Del(user).status) << user;
    EXPECT_EQ(before, Tab());
  }
  // Without a tag the entry could not be found again by a removal, so the argument is required.
  EXPECT_NE(0, m_box.Run({m_box.Bin() + "addcron.sh", "bob", Line("bob")}).status);
  EXPECT_EQ(before, Tab());
}

// The command is written as given, "%" included: what cron makes of it is
// the caller's to write (libvellora writes none).
TEST_F(ScheduleTest, CommandIsWrittenAsGiven) {
  const std::string commands[] = {
      "/app/grivewrap.sh 'bob' \"$(printf '/volume1/100\\045 off')\" -D",
      "echo 50% done \\% \\\\ $(id) `id` \"q\" 'a  b'",
  };
  for (const std::string& command : commands) {
    // Clears the previous round's entry, so that the whole crontab can be compared with the one
    // just added.
    ASSERT_EQ(0, Del("bob").status);
    ASSERT_EQ(0, Add("bob", "*/5 * * * * " + command).status) << command;
    EXPECT_EQ("*/5 * * * * bob " + command + " # app@vellora\n", Tab());
  }
}

// A lock that another process holds makes both scripts give up after a
// few seconds, with the crontab as it was; a lock on the crontab's folder,
// which anyone may take, holds off nothing.
TEST_F(ScheduleTest, LockedScheduleFailsAndChangesNothing) {
  ASSERT_EQ(0, Add("bob", Line("bob")).status);
  const std::string before = Tab();
  // $0 is what to lock, $1 the kind of lock and $2 a marker made once the lock is held. The exec
  // keeps descriptor 8, and the lock with it, in a single sleep process, so killing that one
  // releases it.
  const std::string hold = "exec 8<\"$0\" && flock \"$1\" 8 && touch \"$2\" && exec sleep 300";
  const std::string held = m_box.Path("held");
  // Opening for reading does not create the file, so this relies on the Add above having made the
  // lock.
  m_box.Run({"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", "/bin/sh", "-c", hold,
             Lock(), "-x", held});
  // Without this wait the next Add could reach the lock before the holder does.
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(held); }));

  T_RUN_RESULT_ added = Add("carol", Line("carol"));
  EXPECT_NE(0, added.status);
  EXPECT_NE(std::string::npos, added.err.find("locked")) << added.err;
  EXPECT_NE(0, Del("bob").status);
  EXPECT_EQ(before, Tab());
  for (const T_PROCESS_& p : m_box.Processes()) {
    if (p.args.find("sleep 300") != std::string::npos) kill(p.pid, SIGKILL);
  }

  // An old marker would end the second wait before the new lock is taken.
  unlink(held.c_str());
  const std::string etc = m_box.Root() + "/etc";
  m_box.Run({"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", "/bin/sh", "-c", hold,
             etc, "-s", held});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(held); }));
  EXPECT_EQ(0, Add("carol", Line("carol")).status);
  EXPECT_EQ(0, Del("bob").status);
  EXPECT_EQ(Entry("carol"), Tab());
}

// The lock file is opened only where it is a plain file of the schedule's
// owner: a link put in its place is refused.
TEST_F(ScheduleTest, LockThatIsALinkIsRefused) {
  const std::string target = m_box.Path("target");
  Sandbox::Write_File(target, "keep");
  chmod(target.c_str(), 0644);
  // The link has to be in place before any script runs, since a first run would make the lock
  // file. For the same reason the crontab is written directly and not through Add.
  ASSERT_EQ(0, symlink(target.c_str(), Lock().c_str()));
  Sandbox::Write_File(m_box.Crontab(), Entry("bob"));
  EXPECT_NE(0, Add("carol", Line("carol")).status);
  EXPECT_NE(0, Del("bob").status);
  EXPECT_EQ(Entry("bob"), Tab());
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  // The lock normally has mode 0600, so a mode still at 0644 shows that it was not set through the
  // link.
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ("keep", Sandbox::Read_File(target));
}

TEST_F(ScheduleTest, ConcurrentChangesAreSerialised) {
  // A plain "wait" returns 0 whatever the runs returned, so it is the number of lines that tells:
  // two runs that read the same old crontab would lose one of the twelve entries.
  std::string script = "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do \"$0\" u$i \"* * * * * c $i\" t & done; wait";
  ASSERT_EQ(0, m_box.Run({"/bin/sh", "-c", script, m_box.Bin() + "addcron.sh"}).status);
  std::vector<std::string> lines = Lines(Tab());
  EXPECT_EQ(12u, lines.size()) << Tab();
  // Removing u1 at the same time as the others must not touch u10, u11 or u12.
  script = "for i in 1 2 3 4 5 6; do \"$0\" u$i t & done; wait";
  ASSERT_EQ(0, m_box.Run({"/bin/sh", "-c", script, m_box.Bin() + "delcron.sh"}).status);
  lines = Lines(Tab());
  std::vector<std::string> users;
  // "* * * * * " is 10 characters long, so the user starts at index 10 and ends at the next space.
  for (const std::string& line : lines) users.push_back(line.substr(10, line.find(' ', 10) - 10));
  // The runs finish in any order. Sorting as text puts u10 before u7.
  std::sort(users.begin(), users.end());
  EXPECT_EQ((std::vector<std::string>{"u10", "u11", "u12", "u7", "u8", "u9"}), users) << Tab();
}

}  // namespace
