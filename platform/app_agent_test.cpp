/*
 * Writes session files into a test tree, builds O_APP_CGI_AGENT from environment variables and
 * checks which user name it ends up with. The fixture clears the variables around each test, and
 * its Revive helper takes a sid through the query string, the constructor and Revive_Session. One
 * pair of tests feeds good and bad sids and files through that helper; the others cover an
 * unreadable file and a request without a sid.
 */
#include "cgi_agent.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Exactly the shortest length the agent accepts, so dropping one character makes a sid that is too
// short.
const std::string SID = "abcdefGHIJ012345";  // 16 characters

// Joins the sid unchecked, so tests can also create files under names the agent must refuse.
std::string Session_File(const std::string& sid) {
  return Test_Root().Path("var/run/quessel/sessions/" + sid);
}

class AppAgent : public testing::Test {
 protected:
  void SetUp() override {
    Test_Root();
    // Without a method the constructor leaves standard input alone and takes parameters from the
    // query string only.
    unsetenv("REQUEST_METHOD");
    unsetenv("REMOTE_USER");
  }
  void TearDown() override {
    unsetenv("QUERY_STRING");
    unsetenv("REMOTE_USER");
  }
  // Revives the session of sid; the user name afterwards, or "!" when the
  // revival failed.
  static std::string Revive(const std::string& sid) {
    // The sid goes in unescaped, so the agent itself decodes a "%2F" in it to "/".
    setenv("QUERY_STRING", ("act=status&sid=" + sid).c_str(), 1);
    O_APP_CGI_AGENT agent(0);
    EXPECT_STREQ(agent.m_User_Name, "") << "no user before the session is revived";
    int rc = agent.Revive_Session(0, "vellora");
    if (rc != 0) {
      EXPECT_STREQ(agent.m_User_Name, "");
      return "!";
    }
    return agent.m_User_Name;
  }
};

TEST_F(AppAgent, SessionFileNamesTheUser) {
  setenv("REMOTE_USER", "mallory", 1);  // a sid outranks the server's user
  const struct {
    std::string sid;
    std::string content;
    std::string user;
  } cases[] = {
      {SID, "alice\n", "alice"},
      {SID + "2", "bob", "bob"},
      {SID + "3", "carol\nsecond line\n", "carol"},
      {SID + "4", "o'brien $x\n", "o'brien $x"},
      {SID + "5", std::string(128, 'u') + "\n", std::string(128, 'u')},
      {std::string(128, 'Z'), "dave\n", "dave"},
  };
  for (const auto& c : cases) {
    Sandbox::Write_File(Session_File(c.sid), c.content);
    EXPECT_EQ(Revive(c.sid), c.user) << c.sid;
  }
}

TEST_F(AppAgent, NoSessionWithoutAGoodSidAndFile) {
  const std::string short_sid = SID.substr(1);
  const std::string long_sid = std::string(129, 'L');
  Sandbox::Write_File(Session_File(short_sid), "alice\n");
  Sandbox::Write_File(Session_File(long_sid), "alice\n");
  Sandbox::Write_File(Session_File("abcdefGHIJ01234_"), "alice\n");
  // This file lies one level above the sessions, where "../abcdefGHIJ012345x" would lead. That sid
  // has 20 characters, so its length passes and the character check has to refuse it.
  Sandbox::Write_File(Test_Root().Path("var/run/quessel/abcdefGHIJ012345x"), "alice\n");
  Sandbox::Write_File(Session_File("emptyemptyempty0"), "");
  Sandbox::Write_File(Session_File("blanklineblank00"), "\nalice\n");
  // The explicit length 7 keeps the bytes after the NUL, which would otherwise end the string at
  // "ali".
  Sandbox::Write_File(Session_File("nulinsidename000"), std::string("ali\0ce\n", 7));
  Sandbox::Write_File(Session_File("toolongname00000"), std::string(129, 'u') + "\n");
  Sandbox::Make_Dirs(Session_File("afolderafolder00"));
  // These lines read well as text but are no account names, so the user stays empty and the
  // revival fails.
  for (const auto& [sid, name] :
       {std::pair<std::string, const char*>{"minusrfminusrf00", "-rf\n"},
        {"dotdotdotdotdot0", "..\n"},
        {"slashslashslash0", "a/b\n"}}) {
    Sandbox::Write_File(Session_File(sid), name);
  }
  for (const std::string& sid :
       {short_sid, long_sid, std::string("abcdefGHIJ01234_"), std::string("..%2Fabcdef012345x"),
        std::string("../abcdefGHIJ012345x"), std::string("missingmissing00"),
        std::string("emptyemptyempty0"), std::string("blanklineblank00"),
        std::string("nulinsidename000"), std::string("toolongname00000"),
        std::string("afolderafolder00"), std::string("minusrfminusrf00"),
        std::string("dotdotdotdotdot0"), std::string("slashslashslash0"), std::string("")}) {
    EXPECT_EQ(Revive(sid), "!") << '"' << sid << '"';
  }
}

TEST_F(AppAgent, UnreadableSessionFileIsNoSession) {
  const std::string sid = "unreadable000000";
  Sandbox::Write_File(Session_File(sid), "alice\n");
  chmod(Session_File(sid).c_str(), 0);
  setenv("QUERY_STRING", ("sid=" + sid).c_str(), 1);
  // The lambda captures nothing; the sid reaches its agent through QUERY_STRING, which must be set
  // before this call.
  int rc = Run_In_Child(
      [] {
        O_APP_CGI_AGENT agent(0);
        return agent.Revive_Session(0, "vellora") != 0 && agent.m_User_Name[0] == '\0' ? 0 : 1;
      },
      true);
  EXPECT_EQ(rc, 0);
}

TEST_F(AppAgent, WithoutSidTheServerUserCounts) {
  const struct {
    const char* remote_user;
    const char* user;
  } cases[] = {
      {"alice", "alice"}, {nullptr, ""}, {"", ""}, {"../etc", ""}, {"-x", ""}, {"..", ""},
  };
  for (const auto& c : cases) {
    if (c.remote_user == nullptr) {
      unsetenv("REMOTE_USER");
    } else {
      setenv("REMOTE_USER", c.remote_user, 1);
    }
    setenv("QUERY_STRING", "act=status", 1);
    O_APP_CGI_AGENT agent(0);
    EXPECT_STREQ(agent.m_User_Name, c.user) << (c.remote_user ? c.remote_user : "(unset)");
  }
  // One character more than the longest name accepted above: it is refused whole, not cut to fit.
  setenv("REMOTE_USER", std::string(129, 'r').c_str(), 1);
  O_APP_CGI_AGENT agent(0);
  EXPECT_STREQ(agent.m_User_Name, "");
}

}  // namespace
