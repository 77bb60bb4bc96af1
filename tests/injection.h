// What the fault-injection and the kill tests share: the operations and
// their starting state, a run of one under strace with one call of one
// process made to fail or to be killed, the state a run leaves, and the
// rules that state must keep.
//
// Each operation runs under strace, which lists its state-changing calls
// (open for writing, write, rename, fsync, ftruncate, unlink, mkdir, fchown,
// fchmod, link) on files under the sandbox root: in the program itself, in
// the shell of each script the program starts, and in each tool that such a
// script starts (each runs under its own strace, through a wrapper in the
// sandbox). The detached pass is not traced: the wrapper here does nothing.
#ifndef VELLORA_TESTS_INJECTION_H
#define VELLORA_TESTS_INJECTION_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sandbox.h"

namespace injection {

extern const char USER[];
extern const char OTHER[];
extern const char STRACE[];

// ---- strace's log ---------------------------------------------------------

struct T_CALL_ {
  std::string name;
  std::string line;
  // Failed by the injection, or the last call of a process that the
  // injection killed.
  bool injected = false;
};

// Does the call change a file under root (strace -y paths)?
bool Changes_State_Under(const T_CALL_& call, const std::string& root);
// ENOSPC where a full disk could give it.
bool Could_Be_Full(const T_CALL_& call);

// ---- The state an operation leaves ---------------------------------------

struct T_STATE_ {
  bool user_dir = false;
  bool settings_parse = false;
  std::map<std::string, std::string> settings;  // section "user"
  std::vector<std::string> entries;             // the user's schedule entries
  std::vector<std::string> other_entries;
  std::set<std::string> files;                  // every path under the root
  std::string authorization;                    // the user's .grive
  bool operator==(const T_STATE_& o) const {
    return user_dir == o.user_dir && settings == o.settings && entries == o.entries &&
           authorization == o.authorization;
  }
};

T_STATE_ State_Of(const Sandbox& sbx);
std::string Describe(const T_STATE_& st);
// The root differs between runs: logs and entries name it <ROOT>.
std::string Relative(std::string text, const std::string& root);

// ---- The operations ---------------------------------------------------------

struct T_RESULT_ {
  int status = -1;
  std::string out, err;
};

struct T_OPERATION_ {
  std::string name;
  // Lays out the starting state in a fresh sandbox.
  std::function<void(Sandbox&)> setup;
  // The program and its arguments, and extra environment.
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string input;
  // Whether the outcome says that the change was made.
  std::function<bool(const T_RESULT_&)> succeeded;
  // Whether the schedule must agree with the settings afterwards (the
  // recorder leaves the schedule alone).
  bool schedule_follows = true;
  // The service reports a user it could not start on standard error.
  bool reports_on_stderr = false;
};

// folder, pause, resume, unlink, run, vellora-errcheck, vellora-service start.
std::vector<T_OPERATION_> Operations();
std::string Operation_Name(int index);

// A request of the page for the user, as the web server hands it on.
std::map<std::string, std::string> Post(const std::string& body);

// ---- Running one ------------------------------------------------------------

struct T_TARGET_ {
  std::string process;   // "program", or a script invocation "addcron.sh.1"
  int place = 0;         // the call's place among the traced calls of that process
  std::string call;      // its name: strace counts each call apart
  int when = 0;          // its place among the calls of that name
  std::string fault;     // strace's inject action: "error=EIO", "signal=KILL"; empty: none
  std::string expected;  // the call's line in the counting run
};

struct T_RUN_ {
  T_RESULT_ result;
  T_STATE_ state;
  std::map<std::string, std::vector<T_CALL_>> calls;  // by process
  bool hung = false;
  bool left_running = false;  // processes of the sandbox still there 20 s later
};

// One run from the starting state, with the target's fault. after, when
// given, runs in the same sandbox once the state is read.
T_RUN_ Run_Once(const T_OPERATION_& op, const T_TARGET_& target,
                const std::function<void(Sandbox&, T_RUN_&)>& after = nullptr);
// The starting state itself.
T_STATE_ Start_State(const T_OPERATION_& op);

// What every point's run is held against: the starting state, and the
// counting run (a run without a fault, which lists the points).
struct T_BASELINE_ {
  T_OPERATION_ op;
  T_RUN_ start;
  T_RUN_ done;
};
// Empty when the operation succeeds without a fault and strace traced its
// calls; else what went wrong.
std::string Baseline_Of(int index, T_BASELINE_* base);

// The injection points of a counting run: for every traced process, the
// places of its calls that change a file under the root, one per fault that
// faults(call) lists.
std::vector<T_TARGET_> Points_Of(const T_RUN_& counting,
                                 const std::function<std::vector<std::string>(const T_CALL_&)>& faults);

// Runs the point. The calls before it can differ in number from run to run
// (the process list is read from /proc, where other processes come and go):
// when another call of the same name was hit, the run is made again with
// the place the point had in that run, a few times at most. *reached: the
// point's own call was hit; *runs counts the runs made.
T_RUN_ Run_At(const T_OPERATION_& op, const T_TARGET_& counted, bool* reached, int* runs,
              const std::function<void(Sandbox&, T_RUN_&)>& after = nullptr);

// ---- Shards -------------------------------------------------------------------

// Each operation's points are dealt out to SHARDS test cases, every
// SHARDS-th point to one, so that ctest spreads the runs of one operation
// (up to a few hundred) over the processors. A test's parameter names the
// operation and the shard: operation * SHARDS + shard.
constexpr int SHARDS = 2;
inline int Operation_Of(int param) { return param / SHARDS; }
// "Folder_1of2".
std::string Shard_Name(int param);
std::vector<T_TARGET_> Shard_Of(const std::vector<T_TARGET_>& points, int param);

// The cases of the fault-injection and kill tests, one shard each: without
// strace they are skipped; otherwise each starts from its operation's
// baseline.
// What a test of every point counted, for its figures line.
struct T_FIGURES_ {
  int operations = 0;
  int points = 0;
  int runs = 0;
  int violations = 0;
  int drifted = 0;
};

// What is wrong with one run at a point; empty when it kept the rules.
using T_JUDGE_ = std::function<std::vector<std::string>(const T_RUN_&)>;

class T_SHARD_TEST_ : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(Baseline_Of(Operation_Of(GetParam()), &base), "");
  }
  // Each operation counts once in the figures, in its first shard.
  bool First_Shard() const { return GetParam() % SHARDS == 0; }
  // Runs the operation at each of this shard's points (of all the
  // operation's points, what a point does named by how: "killed", or the
  // fault), with after right after each run, and fails once for every
  // wrong thing judge finds, naming the point. Counts into figures, and
  // prints this shard's line (kind: "kill points", "injection points").
  void Check_Every_Point(const std::vector<T_TARGET_>& all, const char* kind,
                         T_FIGURES_& figures,
                         const std::function<std::string(const T_TARGET_&)>& how,
                         const T_JUDGE_& judge,
                         const std::function<void(Sandbox&, T_RUN_&)>& after = nullptr);
  T_BASELINE_ base;
};

// ---- The rules ----------------------------------------------------------------

// The settings parse and hold the old values, the new ones, or the one safe
// state (the new ones with the user paused); another user's entry is never
// lost; the run neither crashed nor hung, and left nothing running.
void Check_Whole(const T_RUN_& start, const T_RUN_& done, const T_RUN_& run,
                 std::vector<std::string>& wrong);
// Files that neither the starting state nor a run without a fault has.
std::vector<std::string> Left_Behind(const T_STATE_& start, const T_STATE_& done,
                                     const T_STATE_& st);
// Empty when the settings and the schedule agree: an unpaused user with a
// usable folder has exactly one entry, for that folder and mode; a paused
// or unlinked user has none. Else what is wrong.
std::string Disagreement(const T_STATE_& st);

}  // namespace injection

#endif
