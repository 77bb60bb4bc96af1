// The pass queue, with the installed wrapper and helper: a test-only engine
// whose pass takes a set time, and this test in the scheduler's place,
// starting every user's pass at the start of each round. Rounds and passes
// are seconds long here instead of minutes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_actions_support.h"
#include "proc_stat.h"
#include "sandbox.h"
#include "timed_engine.h"
#include "turns.h"

namespace {

class Turns : public ::testing::Test {
 protected:
  Sandbox sbx;
  std::vector<std::string> users;

  void SetUp() override {
    Replace_Program(sbx, "grive", TIMED_ENGINE);
    sbx.Set_Env("VELLORA_TURN_POLL_MS", "50");
  }

  std::string App() const { return sbx.Root() + "/usr/local/Quessel/vellora"; }
  std::string Claim_File(const std::string& user) const { return App() + "/queue/claims/" + user; }
  std::string Ticket_File(const std::string& user) const { return App() + "/queue/turns/" + user; }

  void Limit(int n) { Sandbox::Write_File(App() + "/max_passes", std::to_string(n) + "\n"); }
  void Longest_Pass(int seconds) {
    Sandbox::Write_File(App() + "/longest_pass", std::to_string(seconds) + "\n");
  }

  bool Started(const std::string& user) const {
    for (const T_EVENT_& e : Events(sbx)) {
      if (e.start && e.user == user) return true;
    }
    return false;
  }

  // The user's engine: its shell and the subshells that carry its command
  // line.
  std::vector<pid_t> Engine_Of(const std::string& user) const {
    std::vector<pid_t> out;
    const std::string engine = sbx.Bin() + "grive --config-dir " + sbx.User_Dir(user) + " ";
    for (const T_PROCESS_& p : sbx.Processes()) {
      if (p.args.find(engine) != std::string::npos) out.push_back(p.pid);
    }
    return out;
  }

  void Add_Users(int count) {
    for (int i = 0; i < count; ++i) {
      std::string user = "tq" + std::to_string(getpid()) + "u" + std::to_string(users.size());
      std::string folder = Make_Sync_Folder(sbx, user);
      Make_User(sbx, user, {{"paused", "No"}, {"folder", folder}, {"sync", "upload"}});
      Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "account\n");
      users.push_back(user);
    }
  }

  std::string Phy(const std::string& user) const { return sbx.Volume() + "/Public/" + user; }

  // The scheduler's part: one pass of each user given, all at once, as cron
  // starts them in the same minute. The wrappers go on in the background.
  void Start_Passes(const std::vector<std::string>& who) {
    std::string script;
    for (const std::string& u : who) {
      script += Shell_Word(sbx.Bin() + "grivewrap.sh") + " " + Shell_Word(u) + " " +
                Shell_Word(Phy(u)) + " -U </dev/null >/dev/null 2>&1 &\n";
    }
    ASSERT_EQ(sbx.Run({"/bin/sh", "-c", script}).status, 0);
  }

  int Wrappers_Of(const std::string& user) const {
    int n = 0;
    for (const T_PROCESS_& p : sbx.Processes()) {
      if (p.args.find("grivewrap.sh " + user + " ") != std::string::npos) ++n;
    }
    return n;
  }
};

// U users, passes of L, the limit N, rounds of R: the engines never exceed
// N, every user's first pass starts within ceil(U*L/(N*R)) + 1 rounds, and
// a pass that waited or was skipped wrote no log and recorded nothing.
TEST_F(Turns, EnginesStayWithinTheLimitAndEveryUserGetsATurn) {
  const int N = 2, U = 8;
  const double L = 1.0, R = 3.0;
  Limit(N);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "1");
  Add_Users(U);
  const long long t0 = Now_Ns();
  // The rounds that L alone would need, and one more for a loaded machine.
  const int planned = (int)std::ceil(U * L / (N * R)) + 1;
  for (int round = 0; round < planned + 3; ++round) {
    Start_Passes(users);
    if (round == 0) {
      // Inside the first round, most passes wait or were skipped: a user
      // with a log has its engine started too (give it a moment to note
      // that), so no waiting or skipped pass made one.
      usleep(500 * 1000);
      std::vector<std::string> logged;
      for (const std::string& u : users) {
        if (Sandbox::Exists(sbx.User_Dir(u) + "/grivelog")) logged.push_back(u);
      }
      EXPECT_LT(logged.size(), users.size());
      usleep(1000 * 1000);
      std::vector<T_EVENT_> events = Events(sbx);
      for (const std::string& u : logged) {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const T_EVENT_& e) { return e.start && e.user == u; }))
            << u << " has a log but no engine";
      }
      usleep((useconds_t)((R - 1.5) * 1e6));
    } else {
      usleep((useconds_t)(R * 1e6));
    }
  }
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of("tq" + std::to_string(getpid())) == 0; },
                                30));

  std::vector<T_EVENT_> events = Events(sbx);
  EXPECT_LE(Peak(events), N);
  EXPECT_GE(Peak(events), N) << "the limit was never used";
  // A pass holds its turn from the end of the pass before it on that turn
  // (the hand-over: the wrapper's own steps, on a machine that may be
  // loaded) to the end of its engine: that is its length here, at least L.
  double held = 0;
  int passes = 0;
  std::vector<long long> ends;
  for (const T_EVENT_& e : events) {
    if (!e.start) {
      ends.push_back(e.ns);
      continue;
    }
    auto next = std::find_if(events.begin(), events.end(), [&](const T_EVENT_& x) {
      return !x.start && x.user == e.user && x.ns >= e.ns;
    });
    if (next == events.end()) continue;
    // The turn it took was freed by the latest end before it, if any.
    long long from = ends.size() >= (size_t)N ? ends[ends.size() - N] : e.ns;
    held += (next->ns - std::min(from, e.ns)) / 1e9;
    ++passes;
  }
  const double length = std::max(L, passes > 0 ? held / passes : L);
  const int bound = (int)std::ceil(U * length / (N * R)) + 1;
  for (const std::string& u : users) {
    auto first = std::find_if(events.begin(), events.end(),
                              [&](const T_EVENT_& e) { return e.start && e.user == u; });
    ASSERT_NE(first, events.end()) << u << " never synced";
    double rounds = (first->ns - t0) / 1e9 / R;
    EXPECT_LT(rounds, bound) << u << " started in round " << rounds;
    // Nothing was recorded as a failure for waiting or being skipped.
    EXPECT_EQ(Setting(sbx, u, "paused"), "No") << u;
    EXPECT_EQ(Setting(sbx, u, "error"), "") << u;
  }
  printf("[ figures  ] %d users, limit %d, rounds of %.0f s, pass length %.2f s: peak engines %d, "
         "passes %d, bound %d rounds\n", U, N, R, length, Peak(events), passes, bound);
}

// While a pass waits, the status says so; a pause or a stop ends the waiting
// pass at once, before it holds an engine or writes a log.
TEST_F(Turns, AWaitingPassIsShownAndEndsOnPauseAndStop) {
  Limit(1);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "60");
  Add_Users(3);
  const std::string &busy = users[0], &paused = users[1], &stopped = users[2];
  Start_Passes({busy});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Events(sbx).size() == 1; }));
  Start_Passes({paused});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(paused) == 1; }));
  std::string reply;
  ASSERT_TRUE(Sandbox::Wait_For([&] {
    reply = sbx.Cgi("act=status", paused).out;
    return reply.find("\"queued\"") != std::string::npos;
  })) << reply;
  EXPECT_NE(reply.find("\"status\": \"sync\", \"file_sum\": -1, \"file_sync_end\": 0"),
            std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.find("\"queued\"")), "\"queued\": 0 }") << reply;
  Start_Passes({stopped});
  ASSERT_TRUE(Sandbox::Wait_For([&] {
    reply = sbx.Cgi("act=status", stopped).out;
    return reply.find("\"queued\": 1 }") != std::string::npos;
  })) << reply;

  // The pause ends the waiting pass at once, not when its turn would come:
  // the pass it waits behind still runs; the other still waits.
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=true", paused).out, Json_Success());
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(paused) == 0; }, 20));
  EXPECT_EQ(Wrappers_Of(busy), 1);
  EXPECT_EQ(Wrappers_Of(stopped), 1);
  EXPECT_NE(sbx.Cgi("act=status", stopped).out.find("\"queued\": 0 }"), std::string::npos);

  // The service's stop ends the running pass and the waiting one at once:
  // long before the running pass's 60 s were over.
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(stopped) + Wrappers_Of(busy) == 0; }, 20));

  // Only the busy user's engine ever ran; nobody waiting wrote a log or
  // recorded a failure.
  for (const T_EVENT_& e : Events(sbx)) EXPECT_EQ(e.user, busy);
  for (const std::string& u : {paused, stopped}) {
    EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(u) + "/grivelog")) << u;
    EXPECT_EQ(Setting(sbx, u, "error"), "") << u;
  }
}

// A run that could only find the queue full, and end at once, is not started
// at all: "Sync now" says none could start, while a folder choice and the
// service's start keep the schedule entry for the passes to come. Each
// started run would show in the stand-in su's log.
TEST_F(Turns, AFullQueueStartsNoRunThatWouldOnlyBeSkipped) {
  Limit(1);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "60");
  Add_Users(4);
  const std::string& late = users[3];
  Start_Passes({users[0]});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Events(sbx).size() == 1; }));
  Start_Passes({users[1], users[2]});
  std::string reply;
  ASSERT_TRUE(Sandbox::Wait_For([&] {
    reply = sbx.Cgi("act=status", users[2]).out + sbx.Cgi("act=status", users[1]).out;
    return reply.find("\"queued\": 0 }") != std::string::npos &&
           reply.find("\"queued\": 1 }") != std::string::npos;
  })) << reply;

  EXPECT_EQ(sbx.Cgi_Post("", "act=run", late).out, Json_Code(5006));
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=true", late).out, Json_Success());
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=false", late).out, Json_Success());
  EXPECT_EQ(sbx.Cgi_Post("", "act=folder&folder=" + Url_Encode("/Public/" + late) + "&sync=upload",
                         late).out,
            Json_Success());
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("su.log"))) << Sandbox::Read_File(sbx.Path("su.log"));
  EXPECT_NE(Sandbox::Read_File(sbx.Crontab()).find(" " + late + " "), std::string::npos);

  // Once the queue has room again, the same request starts a run.
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=true", users[2]).out, Json_Success());
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(users[2]) == 0; }, 20));
  EXPECT_EQ(sbx.Cgi_Post("", "act=run", late).out, Json_Success());
  // The stand-in su makes its log before it writes the line.
  EXPECT_TRUE(Sandbox::Wait_For([&] { return !Sandbox::Read_File(sbx.Path("su.log")).empty(); }));
  EXPECT_EQ(Sandbox::Read_File(sbx.Path("su.log")), late + "\n");
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
}


// A root process that is no wrapper run: a `sleep` of the test's own.
struct T_SLEEPER_ {
  pid_t pid = -1;
  unsigned long long start = 0;
  T_SLEEPER_() {
    pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "60", (char*)nullptr);
      _exit(127);
    }
    T_PROC_STAT_ stat;
    // Its start time, once it is the sleep and no longer the test's copy.
    Sandbox::Wait_For([&] {
      char buf[64];
      return Read_Proc_Args(pid, buf, sizeof buf) > 0 && std::string(buf) == "sleep";
    });
    if (Read_Proc_Stat(pid, &stat)) start = stat.start;
  }
  ~T_SLEEPER_() { End(); }
  void End() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string Line(char kind) const {
    char line[96];
    snprintf(line, sizeof line, "%c %d %llu %020llu\n", kind, (int)pid, start, Boot_Ticks());
    return line;
  }
};

// With N = 1, claims that no wrapper run of their user holds take no turn:
// one that names a live `sleep` of the user's account, one that cannot be
// understood, one of a wrapper gone. A third user's pass starts at once.
TEST_F(Turns, OnlyAWrapperRunOfItsUserHoldsAClaim) {
  Limit(1);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "1");
  Add_Users(4);
  T_SLEEPER_ sleeper;
  ASSERT_GT(sleeper.start, 0u);
  // The queue's files, made as a scheduling makes them.
  EXPECT_EQ(sbx.Cgi_Post("", "act=run", users[3]).out, Json_Success());
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(users[3]) == 0; }, 20));
  const struct {
    const char* what;
    std::string line;
  } CLAIMS[] = {
      {"a sleep", sleeper.Line('R')},
      {"no claim", "R 1 x\n"},
      {"a wrapper gone", "R 999999 12 00000000000000000012\n"},
  };
  for (size_t i = 0; i < 3; ++i) Sandbox::Write_File(Claim_File(users[i]), CLAIMS[i].line);
  Start_Passes({users[3]});
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Events(sbx).size() >= 3; }, 10))
      << "the claims of " << CLAIMS[0].what << ", " << CLAIMS[1].what << " and "
      << CLAIMS[2].what << " held the turn";
}

// A pass that never ends holds its turn no longer than the longest pass:
// with N = 2 and both turns held by engines stopped with SIGSTOP, a third
// user's pass, started at each round, runs within two rounds.
TEST_F(Turns, StoppedEnginesHoldTheirTurnsNoLongerThanTheLongestPass) {
  const double R = 3.0;
  Limit(2);
  Longest_Pass(1);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "60");
  Add_Users(3);
  Start_Passes({users[0], users[1]});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Started(users[0]) && Started(users[1]); }));
  std::vector<pid_t> stopped;
  for (int i = 0; i < 2; ++i) {
    for (pid_t pid : Engine_Of(users[i])) {
      if (kill(pid, SIGSTOP) == 0) stopped.push_back(pid);
    }
  }
  ASSERT_FALSE(stopped.empty());
  const long long t0 = Now_Ns();
  for (int round = 0; round < 2 && !Started(users[2]); ++round) {
    Start_Passes({users[2]});
    Sandbox::Wait_For([&] { return Started(users[2]); }, R);
  }
  EXPECT_TRUE(Started(users[2])) << "no turn within two rounds";
  printf("[ figures  ] a stopped pass's turn freed after %.2f s (longest pass 1 s)\n",
         (Now_Ns() - t0) / 1e9);
  for (pid_t pid : stopped) kill(pid, SIGCONT);
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
}

// The turn goes back when the engine ends, not when the wrapper does: here
// the recorder of a failed pass waits for the user's lock, held by the test,
// and the next user's engine starts meanwhile.
TEST_F(Turns, TheTurnGoesBackWhenTheEngineEnds) {
  Limit(1);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "1");
  sbx.Set_Env("VELLORA_TEST_PASS_STATUS", "1");
  Add_Users(2);
  int lock = open((sbx.User_Dir(users[0]) + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Start_Passes({users[0]});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Started(users[0]); }));
  Start_Passes({users[1]});
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Started(users[1]); }, 10));
  EXPECT_EQ(Wrappers_Of(users[0]), 1) << "the first pass's recorder did not wait";
  EXPECT_EQ(Sandbox::Read_File(Claim_File(users[0])), "");
  close(lock);
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(users[0]) + Wrappers_Of(users[1]) == 0; },
                                40));
}

// A hold of the queue counts while the process that made it lives: a pass
// started meanwhile ends without an engine; once the holder is gone (a stop
// killed halfway), passes run.
TEST_F(Turns, AHoldLapsesWithItsHolder) {
  Limit(2);
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "1");
  Add_Users(1);
  EXPECT_EQ(sbx.Cgi_Post("", "act=run", users[0]).out, Json_Success());
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Started(users[0]); }));
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(users[0]) == 0; }, 20));
  T_SLEEPER_ holder;
  Sandbox::Write_File(App() + "/queue/held",
                      std::to_string(holder.pid) + " " + std::to_string(holder.start) + "\n");
  Start_Passes({users[0]});
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(users[0]) == 0; }, 20));
  EXPECT_EQ(Events(sbx).size(), 2u) << "a pass ran while the queue was held";
  holder.End();
  Start_Passes({users[0]});
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Events(sbx).size() == 4; }, 10))
      << "the hold outlived its holder";
}

// Unlink, deluser and the service's stop take the user's queue files away.
TEST_F(Turns, TheQueueFilesGoWithTheUser) {
  Add_Users(3);
  auto made = [&](const std::string& u) {
    return Sandbox::Exists(Ticket_File(u)) || Sandbox::Exists(Claim_File(u));
  };
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "start"}).status, 0);
  for (const std::string& u : users) ASSERT_TRUE(made(u)) << u;
  EXPECT_EQ(sbx.Cgi_Post("", "act=unlink", users[0]).out, Json_Success());
  EXPECT_FALSE(made(users[0])) << "unlink";
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "deluser", users[1]}).status, 0);
  EXPECT_FALSE(made(users[1])) << "deluser";
  EXPECT_TRUE(made(users[2]));
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
  EXPECT_FALSE(made(users[2])) << "stop";
}

// With no free inodes where the queue lives, its files cannot be made:
// "Sync now" and a resume say that nothing was started (the user stays
// paused), and once there is room again the user gets her place.
TEST_F(Turns, NoRoomForTheQueueFilesIsAnError) {
  Add_Users(1);
  const std::string& u = users[0];
  const std::string queue = App() + "/queue";
  Sandbox::Make_Dirs(queue);
  ASSERT_EQ(mount("vellora-queue", queue.c_str(), "tmpfs", 0, "mode=0755,nr_inodes=16"), 0)
      << strerror(errno);
  struct T_UNMOUNT_ {
    std::string at;
    ~T_UNMOUNT_() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{queue};
  Sandbox::Make_Dirs(queue + "/turns");
  Sandbox::Make_Dirs(queue + "/claims");
  chmod((queue + "/turns").c_str(), 0755);
  chmod((queue + "/claims").c_str(), 0755);
  std::vector<std::string> fill;
  for (int i = 0; i < 64; ++i) {
    std::string f = queue + "/fill" + std::to_string(i);
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) break;
    close(fd);
    fill.push_back(f);
  }
  ASSERT_LT(fill.size(), 64u);

  EXPECT_EQ(sbx.Cgi_Post("", "act=run", u).out, Json_Code(5006));
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=true", u).out, Json_Success());
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=false", u).out, Json_Code(5006));
  EXPECT_EQ(Setting(sbx, u, "paused"), "Yes");
  EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()).find(" " + u + " "), std::string::npos);
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("su.log")));

  for (const std::string& f : fill) unlink(f.c_str());
  sbx.Set_Env("VELLORA_TEST_PASS_SECONDS", "1");
  EXPECT_EQ(sbx.Cgi_Post("", "act=paused&paused=false", u).out, Json_Success());
  EXPECT_TRUE(Sandbox::Exists(Ticket_File(u)));
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Started(u); }));
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Wrappers_Of(u) == 0; }, 20));
}

// A ticket stamped while the clock ran ahead goes first, once, instead of
// last for every round until the clock catches up.
TEST(TicketOrder, ATimeAfterNowGoesFirst) {
  const time_t now = 1000000;
  const struct {
    time_t a;
    const char* an;
    time_t b;
    const char* bn;
    bool before;
  } CASES[] = {
      {now - 10, "x", now - 5, "a", true},       // older first
      {now - 5, "a", now - 10, "x", false},
      {now - 5, "a", now - 5, "b", true},        // ties by name
      {now + 86400, "z", now - 5, "a", true},    // from the future: first
      {now - 5, "a", now + 86400, "z", false},
      {now + 60, "b", now + 86400, "a", false},  // both: by name
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(Ticket_Before(c.a, 0, c.an, c.b, 0, c.bn, now), c.before) << c.an << " " << c.bn;
  }
}

}  // namespace
