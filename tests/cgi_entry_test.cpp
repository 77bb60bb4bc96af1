// The request entry of the installed vellora-cgi: the session is settled
// first, then the action is looked up; every answer is one reply and exit
// status 0.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

const std::string SESSION_REPLY = JSON_HEADER + Code_Body(5000);

std::string User() { return "entry" + std::to_string(getpid()); }

// A login session as the platform keeps it: the user on the first line.
std::string Make_Session(const Sandbox& sbx, const std::string& user) {
  const std::string sid = "S3ss10nF0r" + std::to_string(getpid()) + "abcdef";
  Sandbox::Write_File(sbx.Path("var/run/quessel/sessions/" + sid), user + "\n");
  return sid;
}

// Every act, none included, and the token action, which otherwise wraps its
// replies for a callback.
const std::vector<std::string> ANY_ACT = {"",        "act=status", "act=token&callback=cb",
                                          "act=folder", "act=paused", "act=unlink",
                                          "act=Status", "act=nonsense"};

TEST(Entry, NoSessionIsRefusedWhateverTheAction) {
  Sandbox sbx;
  Sandbox::Write_File(sbx.Path("var/run/quessel/sessions/EmptySessionFile0001"), "");
  const std::vector<std::string> sids = {"sid=NoSuchSession00000001", "sid=EmptySessionFile0001",
                                         "sid=short", "sid="};
  for (const std::string& act : ANY_ACT) {
    // A sid that names no session, even where the web server names a user.
    for (const std::string& sid : sids) {
      T_RUN_RESULT_ r = sbx.Cgi(act.empty() ? sid : sid + "&" + act, User());
      EXPECT_EQ(r.out, SESSION_REPLY) << sid << " " << act;
      EXPECT_EQ(r.status, 0) << sid << " " << act;
    }
    // No sid and no REMOTE_USER: nobody is logged in.
    T_RUN_RESULT_ r = sbx.Cgi(act, "");
    EXPECT_EQ(r.out, SESSION_REPLY) << act;
    EXPECT_EQ(r.status, 0) << act;
  }
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), std::vector<std::string>{});
}

TEST(Entry, ARevivedSessionNamesTheUser) {
  Sandbox sbx;
  const std::string sid = Make_Session(sbx, User());
  T_RUN_RESULT_ r = sbx.Cgi("sid=" + sid + "&act=unknown", "");
  EXPECT_EQ(r.out, Json_Message("unknown act"));
  r = sbx.Cgi("sid=" + sid, "someone-else");
  EXPECT_EQ(r.out, Json_Message("act=NULL"));
  EXPECT_EQ(r.status, 0);
  // The status action ran for the session's user, not REMOTE_USER's.
  r = sbx.Cgi("sid=" + sid + "&act=status", "someone-else");
  EXPECT_EQ(r.out.rfind(JSON_HEADER + "{ \"success\": true, ", 0), 0u) << r.out;
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()),
            (std::vector<std::string>{User(), User() + "/.config"}));
}

TEST(Entry, MissingActIsActNull) {
  Sandbox sbx;
  for (std::string query : {"", "sid_x=1", "ACT=status", "action=status"}) {
    T_RUN_RESULT_ r = sbx.Cgi(query, User());
    EXPECT_EQ(r.out, Json_Message("act=NULL")) << query;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), std::vector<std::string>{});
}

TEST(Entry, ActMustEqualARowWhole) {
  Sandbox sbx;
  for (std::string act : {"Status", "status ", " status", "statusx", "", "STATUS",
                                 "status\n", "token\t", "unlinked"}) {
    T_RUN_RESULT_ r = sbx.Cgi("act=" + Url_Encode(act), User());
    EXPECT_EQ(r.out, Json_Message("unknown act")) << "[" << act << "]";
    EXPECT_EQ(r.status, 0);
  }
  // A POST body is read the same way.
  T_RUN_RESULT_ r = sbx.Cgi_Post("", "act=statusx", User());
  EXPECT_EQ(r.out, Json_Message("unknown act"));
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), std::vector<std::string>{});
}

}  // namespace
