// Every action and program killed at each of its state-changing system
// calls: folder, pause, resume, unlink, run, the recorder and service start,
// and each script and program they start (as a web server's SIGKILL, an
// out-of-memory kill or a stop of the whole process group would end them).
//
// The points are those of the fault-injection test (injection.h); at each,
// the process is killed instead of the call failed (strace's signal=KILL,
// on entering the call). Then, in the same sandbox:
//   - the settings parse and hold the old values, the new ones, or the safe
//     state (the new ones with the user paused); another user's entry is
//     never lost; nothing hangs, and nothing is left running (no engine out
//     of the reach of a stop); no hold of the pass queue is left;
//   - the settings and the schedule agree, or the user is paused with an
//     entry left (the one state a kill may leave, whose passes end at once
//     as skipped);
//   - a success reply means the whole change happened;
//   - the next `vellora-service start` leaves them agreeing, with no
//     schedule copy left behind;
//   - the user's next action (a resume, or an unlink where no usable folder
//     is stored) succeeds and leaves them agreeing.
// The figures are printed for the README.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "injection.h"

namespace {

using namespace injection;

T_FIGURES_ g_figures_of_runs;
int g_paused_with_entry = 0;
int g_copies_left = 0;

class Figures : public ::testing::Environment {
 public:
  void SetUp() override { m_began = std::chrono::steady_clock::now(); }
  void TearDown() override {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_began).count();
    printf("[ figures  ] kills: operations %d, kill points %d, runs %d, violations %d, "
           "points not reached the same way %d; left paused with an entry %d, "
           "settings copies left %d; %.1f s\n",
           g_figures_of_runs.operations, g_figures_of_runs.points, g_figures_of_runs.runs,
           g_figures_of_runs.violations, g_figures_of_runs.drifted, g_paused_with_entry,
           g_copies_left, seconds);
  }

 private:
  std::chrono::steady_clock::time_point m_began;
};
[[maybe_unused]] const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new Figures);

std::vector<std::string> Kill(const T_CALL_&) { return {"signal=KILL"}; }

const char QUEUE_HOLD[] = "usr/local/Quessel/vellora/queue/held";

// A copy that a killed writer leaves: the settings writer's ".tmp." copy,
// or the schedule writer's ".crontab." one (removed by its next writer).
bool Is_Copy(const std::string& path) {
  return path.find("/.config.tmp.") != std::string::npos ||
         path.find("etc/.crontab.") != std::string::npos;
}

// What follows the kill, in its sandbox: the checks of the state it left,
// the service start, and the next action. Violations go to wrong.
void Check_After_Kill(const T_OPERATION_& op, const T_RUN_& start, const T_RUN_& done,
                      Sandbox& sbx, T_RUN_& run, std::vector<std::string>& wrong) {
  const T_STATE_& st = run.state;
  Check_Whole(start, done, run, wrong);
  if (st.files.count(QUEUE_HOLD) != 0 && start.state.files.count(QUEUE_HOLD) == 0) {
    wrong.push_back("the pass queue is left held");
  }
  for (const std::string& f : Left_Behind(start.state, done.state, st)) {
    if (Is_Copy(f)) {
      g_copies_left += f.find("etc/.crontab.") == std::string::npos;
    } else {
      wrong.push_back("left behind: " + f);
    }
  }
  if (op.schedule_follows) {
    std::string disagreement = Disagreement(st);
    if (disagreement == "paused or unlinked, with an entry" && st.user_dir) {
      g_paused_with_entry++;
    } else if (!disagreement.empty() && !(st == start.state)) {
      // (A service start killed before it came to the user leaves what it
      // found, which is what the start is there to mend.)
      wrong.push_back("after the kill: " + disagreement);
    }
  } else if (st.entries != start.state.entries) {
    wrong.push_back("the schedule changed");
  }
  if (op.succeeded(run.result) && !(st == done.state)) {
    wrong.push_back("success, but the change is not whole: " + Describe(st));
  }

  T_RUN_RESULT_ started = sbx.Run({sbx.Bin() + "vellora-service", "start"});
  Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 20);
  T_STATE_ repaired = State_Of(sbx);
  std::string disagreement = Disagreement(repaired);
  if (!disagreement.empty()) {
    wrong.push_back("after the service start: " + disagreement + "\n  " + started.err);
  }
  for (const std::string& f : repaired.files) {
    if (f.find("etc/.crontab.") != std::string::npos) wrong.push_back("schedule copy left: " + f);
  }
  if (repaired.other_entries != start.state.other_entries) {
    wrong.push_back("after the service start: another user's entry lost");
  }

  // The user's next action.
  T_STATE_ now = repaired;
  bool resumable = now.user_dir && !now.settings["folder"].empty();
  std::string body = resumable ? "act=paused&paused=false" : "act=unlink";
  T_RUN_RESULT_ next = sbx.Run({sbx.Bin() + "vellora-cgi"}, Post(body), body);
  Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 20);
  T_STATE_ after = State_Of(sbx);
  if (next.out != Json_Success()) {
    wrong.push_back("the next action (" + body + ") failed: " + next.out + next.err);
  }
  disagreement = Disagreement(after);
  if (!disagreement.empty()) wrong.push_back("after the next action: " + disagreement);
  if (resumable && (after.settings["paused"] != "No" || after.entries.size() != 1)) {
    wrong.push_back("the next resume left: " + Describe(after));
  }
}

class Kills : public T_SHARD_TEST_ {};

TEST_P(Kills, EveryCallKilledInTurnLeavesAWholeStateThatTheNextStepMends) {
  // Judged while the killed run's sandbox is still there: the next step
  // runs in it.
  std::vector<std::string> wrong;
  Check_Every_Point(
      Points_Of(base.done, Kill), "kill points", g_figures_of_runs,
      [](const T_TARGET_&) { return std::string("killed"); },
      [&](const T_RUN_&) { return wrong; },
      [&](Sandbox& sbx, T_RUN_& killed) {
        wrong.clear();
        Check_After_Kill(base.op, base.start, base.done, sbx, killed, wrong);
      });
}

// A web server's SIGTERM (or SIGHUP, or SIGPIPE at the reply) for a request
// whose client went away, at each state-changing call of the endpoint
// itself: the action goes on to its end, whole, as if nothing came.
class Stops : public T_SHARD_TEST_ {};

TEST_P(Stops, ASigtermAtAnyCallOfTheEndpointLetsTheActionEndWhole) {
  const T_OPERATION_& op = base.op;
  const T_RUN_& done = base.done;
  SCOPED_TRACE(op.name);
  std::vector<T_TARGET_> points;
  for (const T_TARGET_& t : Shard_Of(Points_Of(done, [](const T_CALL_&) {
                                      return std::vector<std::string>{"signal=TERM"};
                                    }),
                                    GetParam())) {
    if (t.process == "program") points.push_back(t);
  }
  int runs = 0, violations = 0, drifted = 0;
  for (const T_TARGET_& point : points) {
    bool reached = false;
    T_RUN_ run = Run_At(op, point, &reached, &runs);
    drifted += !reached;
    if (!op.succeeded(run.result) || !(run.state == done.state)) {
      violations++;
      ADD_FAILURE() << op.name << ": SIGTERM at call " << point.place << " (" << point.expected
                    << "): " << Describe(run.state) << "\n  reply: " << run.result.out
                    << run.result.err;
    }
  }
  printf("[ figures  ] %s: SIGTERM points %zu, violations %d, not reached the same way %d\n",
         Shard_Name(GetParam()).c_str(), points.size(), violations, drifted);
}

std::string Test_Name(const ::testing::TestParamInfo<int>& info) {
  return Shard_Name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Operations, Kills, ::testing::Range(0, 7 * SHARDS), Test_Name);
// The endpoint's actions that change anything: folder, pause, resume,
// unlink, run.
INSTANTIATE_TEST_SUITE_P(Actions, Stops, ::testing::Range(0, 5 * SHARDS), Test_Name);

}  // namespace
