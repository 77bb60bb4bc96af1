// Every state-changing system call of an action failed in turn: folder,
// pause, resume, unlink, run, the recorder, service start and the token
// exchange.
//
// Each operation runs once from a fixed starting state under strace, which
// lists its state-changing calls (injection.h). Then, for every such call,
// the operation runs again from the same starting state with that call
// failed (EIO, and ENOSPC where a full disk could give it), and the outcome
// is checked:
//   - the settings parse, and hold the old values, the new ones, or the one
//     documented safe state (the new ones with the user paused);
//   - the settings and the schedule agree: an unpaused user with a usable
//     folder has exactly one entry, for that folder and mode; a paused or
//     unlinked user has none;
//   - a success means the whole change happened;
//   - another user's schedule entry is never lost;
//   - no temporary file is left;
//   - nothing crashes, and nothing hangs.
// The figures (operations, injection points, violations) are printed for
// the README.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "injection.h"

namespace {

using namespace injection;

T_FIGURES_ g_figures_of_runs;

class Figures : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("[ figures  ] fault injection: operations %d, injection points %d, runs %d, "
           "violations %d, points not reached the same way %d\n",
           g_figures_of_runs.operations, g_figures_of_runs.points, g_figures_of_runs.runs,
           g_figures_of_runs.violations, g_figures_of_runs.drifted);
  }
};
[[maybe_unused]] const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new Figures);

std::vector<std::string> Errors_For(const T_CALL_& call) {
  if (Could_Be_Full(call)) return {"error=EIO", "error=ENOSPC"};
  return {"error=EIO"};
}

// What is wrong with the outcome of one faulted run; empty when nothing.
std::vector<std::string> Violations(const T_OPERATION_& op, const T_RUN_& start,
                                    const T_RUN_& done, const T_RUN_& run) {
  std::vector<std::string> wrong;
  const T_STATE_& st = run.state;
  Check_Whole(start, done, run, wrong);
  if (run.result.status > 128 && run.result.status < 128 + 64 && !run.hung) {
    wrong.push_back("crashed: status " + std::to_string(run.result.status));
  }
  for (const std::string& f : Left_Behind(start.state, done.state, st)) {
    wrong.push_back("left behind: " + f);
  }
  if (op.schedule_follows) {
    std::string disagreement = Disagreement(st);
    // The service reports a user it could not start, who keeps what it had.
    bool reported = op.reports_on_stderr && !op.succeeded(run.result) &&
                    st.settings.count("paused") && st.settings.at("paused") == "No";
    if (!disagreement.empty() && !reported) wrong.push_back(disagreement);
  } else if (st.entries != start.state.entries) {
    wrong.push_back("the schedule changed");
  }
  if (op.succeeded(run.result) && !(st == done.state)) {
    wrong.push_back("success, but the change is not whole: " + Describe(st));
  }
  return wrong;
}

class FaultInjection : public T_SHARD_TEST_ {};

TEST_P(FaultInjection, EveryCallFailedInTurnLeavesAWholeState) {
  Check_Every_Point(
      Points_Of(base.done, Errors_For), "injection points", g_figures_of_runs,
      [](const T_TARGET_& point) { return point.fault; },
      [&](const T_RUN_& run) { return Violations(base.op, base.start, base.done, run); });
}

std::string Test_Name(const ::testing::TestParamInfo<int>& info) {
  return Shard_Name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection, ::testing::Range(0, 8 * SHARDS), Test_Name);

}  // namespace
