// The named outcome behind a 5006 reply: a request with explain=1 is told
// why ("reason"), and every other request is answered as it always was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "cgi_actions_support.h"
#include "sandbox.h"
#include "user_lock.h"

namespace {

// Runs are found by the user name: a name of this program's own.
const char USER[] = "oskar";

std::string Reason_Body(const std::string& reason) {
  return "{ \"success\": false, \"error_code\": 5006, \"reason\": \"" + reason + "\" }\n";
}

class OutcomeTest : public ::testing::Test {
 public:
  void SetUp() override { Install_Wrapper_Recorder(sbx); }

  // A user as a folder choice leaves one, without its first run.
  void Make_Ready_User(const std::string& user, const std::string& paused) {
    const std::string folder = Make_Sync_Folder(sbx, user + "-sync");
    Make_User(sbx, user, {{"paused", paused}, {"folder", folder}, {"sync", "upload"}});
  }

  // A pass of USER started by the run action, whose wrapper waits until the
  // test ends; back once the status report shows it under way.
  void Start_Waiting_Pass() {
    Replace_Program(sbx, "grivewrap.sh", "/bin/sleep 30\n");
    ASSERT_EQ(sbx.Cgi("act=run", USER).out, Json_Success());
    ASSERT_TRUE(Sandbox::Wait_For([&] {
      return sbx.Cgi("act=status", USER).out.find("\"status\": \"sync\"") != std::string::npos;
    }));
  }

  // The request as sent, and with explain=1 (or the value given) added.
  std::string Ask(const std::string& query, const std::string& user,
                  const std::string& explain = "") {
    return sbx.Cgi(explain.empty() ? query : query + "&explain=" + explain, user).out;
  }

  Sandbox sbx;
};

// Each way to a 5006 reply that a request can be led into here. The reply
// is the same for every one without explain=1; with it, it names the
// outcome.
struct T_REASON_CASE_ {
  const char* reason;
  const char* what;
  std::function<void(OutcomeTest&)> setup;
  std::string query;
  std::string user;
};

const T_REASON_CASE_ REASON_CASES[] = {
    {"settings", "pause_without_folder", [](OutcomeTest&) {}, "act=paused&paused=true", USER},
    {"settings", "run_without_folder", [](OutcomeTest&) {}, "act=run", USER},
    {"admin", "run_as_root", [](OutcomeTest& t) { t.Make_Ready_User("root", "No"); }, "act=run",
     "root"},
    {"admin", "resume_as_root", [](OutcomeTest& t) { t.Make_Ready_User("root", "Yes"); },
     "act=paused&paused=false", "root"},
    {"paused", "run_while_paused", [](OutcomeTest& t) { t.Make_Ready_User(USER, "Yes"); },
     "act=run", USER},
    {"running", "run_while_running",
     [](OutcomeTest& t) {
       t.Make_Ready_User(USER, "No");
       t.Start_Waiting_Pass();
     },
     "act=run", USER},
    // The queue's folder cannot be made: no pass can take its turn.
    {"start", "run_without_queue",
     [](OutcomeTest& t) {
       t.Make_Ready_User(USER, "No");
       const std::string queue = t.sbx.Root() + "/usr/local/Quessel/vellora/queue";
       ASSERT_FALSE(Sandbox::Exists(queue));
       Sandbox::Write_File(queue, "not a folder");
     },
     "act=run", USER},
    {"schedule", "choice_without_addcron",
     [](OutcomeTest& t) {
       Make_User(t.sbx, USER);
       Make_Sync_Folder(t.sbx, "empty");
       Replace_Program(t.sbx, "addcron.sh", "exit 1\n");
     },
     Query("folder", {{"folder", "/Public/empty"}, {"sync", "sync"}}), USER},
    {"schedule", "resume_without_addcron",
     [](OutcomeTest& t) {
       t.Make_Ready_User(USER, "Yes");
       Replace_Program(t.sbx, "addcron.sh", "exit 1\n");
     },
     "act=paused&paused=false", USER},
};

void PrintTo(const T_REASON_CASE_& c, std::ostream* os) { *os << c.what; }

class ReasonTest : public OutcomeTest, public ::testing::WithParamInterface<T_REASON_CASE_> {};

TEST_P(ReasonTest, NamedOnlyWhenAsked) {
  const T_REASON_CASE_& c = GetParam();
  c.setup(*this);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Ask(c.query, c.user), Json_Code(5006));
  EXPECT_EQ(Ask(c.query, c.user, "1"), JSON_HEADER + Reason_Body(c.reason));
  // Only "1" asks.
  EXPECT_EQ(Ask(c.query, c.user, "yes"), Json_Code(5006));
  EXPECT_EQ(Ask(c.query, c.user, "0"), Json_Code(5006));
}

INSTANTIATE_TEST_SUITE_P(Each, ReasonTest, ::testing::ValuesIn(REASON_CASES),
                         [](const ::testing::TestParamInfo<T_REASON_CASE_>& info) {
                           return std::string(info.param.what);
                         });

// The token action wraps the named reply for its callback as it wraps any.
TEST_F(OutcomeTest, TokenReplyCarriesTheReasonInsideItsCallback) {
  // A plain file where the user's folder belongs: it cannot be opened.
  Sandbox::Write_File(sbx.User_Dir(USER), "x");
  const std::string query = Query("token", {{"token", "code"}, {"name", USER}, {"callback", "cb"}});
  EXPECT_EQ(Ask(query, USER), SCRIPT_HEADER + "cb(" + Code_Body(5006) + ")");
  EXPECT_EQ(Ask(query, USER, "1"), SCRIPT_HEADER + "cb(" + Reason_Body("settings") + ")");
}

// Replies other than 5006 are the same with explain=1: success, the other
// codes, the message replies and the entry's own.
TEST_F(OutcomeTest, OtherRepliesAreUnchangedWhenAsked) {
  Make_User(sbx, USER);
  const std::string full = Make_Sync_Folder(sbx, "full", {{"a", "1"}});
  const struct {
    std::string query;
    std::string reply;
  } cases[] = {
      {"act=paused&paused=true", Json_Success()},
      {"act=run", Json_Code(5611)},
      {Query("folder", {{"folder", full}, {"sync", "sync"}}), Json_Code(5029)},
      {"act=paused", Json_Message("paused=null")},
      {"act=nothing", Json_Message("unknown act")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Ask(c.query, USER), c.reply);
    EXPECT_EQ(Ask(c.query, USER, "1"), c.reply);
  }
}

// Another action holds the user's lock past the whole wait.
TEST_F(OutcomeTest, LockHeldElsewhereIsBusy) {
  Make_Ready_User(USER, "No");
  T_USER_LOCK_ lock;
  int etc = open(sbx.Etc().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(lock.Take_In(etc, USER, 0), USER_LOCK_HELD);
  close(etc);
  const std::string settings = Sandbox::Read_File(Settings_Path(sbx, USER));
  EXPECT_EQ(Ask("act=paused&paused=true", USER, "1"), JSON_HEADER + Reason_Body("busy"));
  EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, USER)), settings);
}

}  // namespace
