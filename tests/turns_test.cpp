// The pass queue, with the installed wrapper and helper: a test-only engine
// whose pass takes a set time, and this test in the scheduler's place,
// starting every user's pass at the start of each round. Rounds and passes
// are seconds long here instead of minutes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

// An engine that notes when it starts and ends (nanoseconds since boot, its
// user's config folder) and takes VELLORA_TEST_PASS_SECONDS; a stop ends it.
// The time comes from /proc/uptime (hundredths of a second): BusyBox's date
// knows no %N.
const char TIMED_ENGINE[] =
    "if [ \"$1\" = --status ]; then printf 'account\\n1\\n0\\n0\\n0\\n'; exit 0; fi\n"
    "conf=$2\n"
    "ev=\"$VELLORA_ROOT/engine.events\"\n"
    "now() { read -r up _ </proc/uptime; echo \"${up%.*}${up#*.}0000000\"; }\n"
    "printf 'S %s %s\\n' \"$(now)\" \"${conf##*/}\" >>\"$ev\"\n"
    "trap 'printf \"E %s %s\\n\" \"$(now)\" \"${conf##*/}\" >>\"$ev\"; exit 143' TERM\n"
    "echo '2026-01-01 00:00:00  Synchronizing files'\n"
    "sleep \"${VELLORA_TEST_PASS_SECONDS:-1}\" & wait $!\n"
    "printf 'E %s %s\\n' \"$(now)\" \"${conf##*/}\" >>\"$ev\"\n"
    "echo '2026-01-01 00:00:00  Finished!'\n";

struct T_EVENT_ {
  long long ns;
  bool start;
  std::string user;
};

std::vector<T_EVENT_> Events(const Sandbox& sbx) {
  std::vector<T_EVENT_> out;
  std::istringstream in(Sandbox::Read_File(sbx.Path("engine.events")));
  std::string kind, user;
  long long ns;
  while (in >> kind >> ns >> user) out.push_back({ns, kind == "S", user});
  std::sort(out.begin(), out.end(), [](const T_EVENT_& a, const T_EVENT_& b) {
    return a.ns != b.ns ? a.ns < b.ns : !a.start;  // an end before a start at one instant
  });
  return out;
}

int Peak(const std::vector<T_EVENT_>& events) {
  int now = 0, peak = 0;
  for (const T_EVENT_& e : events) {
    now += e.start ? 1 : -1;
    peak = std::max(peak, now);
  }
  return peak;
}

long long Now_Ns() {
  timespec t;
  // The engine's clock above.
  clock_gettime(CLOCK_BOOTTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

class Turns : public ::testing::Test {
 protected:
  Sandbox sbx;
  std::vector<std::string> users;

  void SetUp() override {
    Replace_Program(sbx, "grive", TIMED_ENGINE);
    sbx.Set_Env("VELLORA_TURN_POLL_MS", "50");
  }

  void Limit(int n) {
    Sandbox::Write_File(sbx.Root() + "/usr/local/Quessel/vellora/max_passes",
                        std::to_string(n) + "\n");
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
  EXPECT_TRUE(Sandbox::Wait_For([&] { return Sandbox::Exists(sbx.Path("su.log")); }));
  EXPECT_EQ(Sandbox::Read_File(sbx.Path("su.log")), late + "\n");
  EXPECT_EQ(sbx.Run({sbx.Bin() + "vellora-service", "stop"}).status, 0);
}

}  // namespace
