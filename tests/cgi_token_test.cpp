// The token action, run as the web server runs it: the script reply, the
// parameter checks, and the code reaching the engine as one literal word.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "sandbox.h"

namespace {

const char USER[] = "alice";

std::string Script(const std::string& callback, const std::string& body) {
  return SCRIPT_HEADER + callback + "(" + body + ")";
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { sbx.Set_Env("VELLORA_GRIVE_RECORD", Record_Path()); }

  std::string Record_Path() const { return sbx.Path("grive.args"); }
  // What the engine received, each argument ended by a NUL; "" when it never ran.
  std::string Recorded() const { return Sandbox::Read_File(Record_Path()); }

  T_RUN_RESULT_ Submit(const std::string& token, const std::string& callback = "onToken") {
    return sbx.Cgi(Query("token", {{"token", token}, {"name", USER}, {"callback", callback}}),
                   USER);
  }

  Sandbox sbx;
};

TEST_F(TokenTest, ParameterFailuresAreWrappedWithoutAFunctionName) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"act=token", "token=null"},
      {"act=token&name=alice&callback=onToken", "token=null"},
      {"act=token&token=x&callback=onToken", "name=null"},
      {"act=token&token=x&name=Alice&callback=onToken", "name=null"},
      {"act=token&token=x&name=alice%20&callback=onToken", "name=null"},
      {"act=token&token=x&name=alice", "callback=null"},
      {"act=token&token=x&name=alice&callback=on%28", "callback=null"},
      {"act=token&token=x&name=alice&callback=on%22x", "callback=null"},
      {"act=token&token=x&name=alice&callback=on%20x", "callback=null"},
      {"act=token&token=x&name=alice&callback=on%3Bx", "callback=null"},
      {"act=token&token=x&name=alice&callback=on%0Ax", "callback=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    T_RUN_RESULT_ r = sbx.Cgi(c.query, USER);
    EXPECT_EQ(r.out, Script("", Message_Body(c.message)));
    EXPECT_EQ(r.status, 0);
  }
  // Nothing was made and the engine never ran.
  EXPECT_TRUE(Sandbox::List_Tree(sbx.Etc()).empty());
  EXPECT_FALSE(Sandbox::Exists(Record_Path()));
}

TEST_F(TokenTest, CallbackOfPlainNameCharactersIsAccepted) {
  T_RUN_RESULT_ r = Submit("vellora-acct", "jQuery$1.cb_2");
  EXPECT_EQ(r.out, Script("jQuery$1.cb_2", SUCCESS_BODY));
}

TEST_F(TokenTest, PlainFileWhereTheUserFolderBelongsGives5006) {
  Sandbox::Write_File(sbx.User_Dir(USER), "not a folder");
  T_RUN_RESULT_ r = Submit("vellora-acct");
  EXPECT_EQ(r.out, SCRIPT_HEADER + "onToken(" + Code_Body(5006) + ")");
  EXPECT_EQ(Sandbox::Read_File(sbx.User_Dir(USER)), "not a folder");
  EXPECT_FALSE(Sandbox::Exists(Record_Path()));
}

TEST_F(TokenTest, AcceptedCodeLinksTheAccountInTheUserFolder) {
  T_RUN_RESULT_ r = Submit("vellora-acct7");
  EXPECT_EQ(r.out, Script("onToken", SUCCESS_BODY));
  // The folder was made for the user alone.
  EXPECT_EQ(Mode_Of(sbx.User_Dir(USER)), 0700);
  EXPECT_EQ(Recorded(), std::string("--token\0vellora-acct7\0", 22));
  // The engine wrote its authorization where it was run: the user folder,
  // readable by nobody else.
  EXPECT_EQ(Sandbox::Read_File(sbx.User_Dir(USER) + "/.grive"), "acct7\n");
  EXPECT_EQ(Mode_Of(sbx.User_Dir(USER) + "/.grive"), 0600);
}

// Root (and any account at uid 0) never gets an engine run in its folder:
// the exchange answers 5001, and the status query counts as failed.
TEST_F(TokenTest, NothingRunsForAnAccountAtUidZero) {
  T_RUN_RESULT_ r = sbx.Cgi(Query("token", {{"token", "vellora-acct7"}, {"name", "root"},
                                            {"callback", "onToken"}}),
                            "root");
  EXPECT_EQ(r.out, Script("onToken", Code_Body(5001)));
  Sandbox::Write_File(sbx.User_Dir("root") + "/.grive", "acct7\n");
  r = sbx.Cgi("act=status", "root");
  EXPECT_NE(r.out.find("\"token\": \"false\""), std::string::npos) << r.out;
  EXPECT_EQ(Recorded(), "") << "the engine ran for root";
}

TEST_F(TokenTest, CodeReachesTheEngineByteForByte) {
  const std::vector<std::string> tokens = {
      "a\"b$c\\d`e%f\ng",
      "$(touch " + sbx.Path("canary") + ")",
      "`touch " + sbx.Path("canary") + "`;touch " + sbx.Path("canary"),
      "'\"'\"\\\"",
      "%s%n%d%%",
      "\\",
      "",
      std::string(1000, '"'),  // doubles to 2000 bytes when escaped: still fits
      "  blanks  around  ",
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token.substr(0, 40));
    Sandbox::Write_File(Record_Path(), "");
    T_RUN_RESULT_ r = Submit(token);
    // The engine refuses these codes, and the reply says that it did.
    EXPECT_EQ(r.out, Script("onToken", Code_Body(5001)));
    EXPECT_EQ(Recorded(), "--token" + std::string(1, '\0') + token + std::string(1, '\0'));
  }
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("canary")));
  EXPECT_FALSE(Sandbox::Exists(sbx.User_Dir(USER) + "/.grive"));
}

TEST_F(TokenTest, CodeTooLongForTheCommandLineIsNotRun) {
  // The engine's path and option leave less than 4,090 bytes of a line.
  for (const std::string& token : {std::string(4090, 'a'), std::string(4095, '$')}) {
    T_RUN_RESULT_ r = Submit(token);
    EXPECT_EQ(r.out, Script("onToken", Code_Body(5001)));
  }
  EXPECT_FALSE(Sandbox::Exists(Record_Path()));
  // The folder made before the attempt stays.
  EXPECT_EQ(Mode_Of(sbx.User_Dir(USER)), 0700);
}

TEST_F(TokenTest, CodeIsReadFromAPostBodyAlike) {
  std::string token = "x&y=z+%";
  T_RUN_RESULT_ r = sbx.Cgi_Post("act=token", "token=" + Url_Encode(token) + "&name=alice&callback=cb",
                                 USER);
  // A refused code: the engine got it whole, and the reply says it failed.
  EXPECT_EQ(r.out, Script("cb", Code_Body(5001)));
  EXPECT_EQ(Recorded(), "--token" + std::string(1, '\0') + token + std::string(1, '\0'));
}

TEST_F(TokenTest, NextStatusShowsTheAccountLinkedExactlyWhenTheEngineLinkedIt) {
  Submit("not-a-code");
  EXPECT_NE(sbx.Cgi("act=status", USER).out.find("\"token\": \"\""), std::string::npos);

  Submit("vellora-acct9");
  T_RUN_RESULT_ status = sbx.Cgi("act=status", USER);
  EXPECT_NE(status.out.find("\"token\": \"true\", \"name\": \"acct9\""), std::string::npos)
      << status.out;

  // Submitting again for a linked account runs the engine again.
  Sandbox::Write_File(Record_Path(), "");
  EXPECT_EQ(Submit("vellora-other").out, Script("onToken", SUCCESS_BODY));
  EXPECT_EQ(Recorded(), std::string("--token\0vellora-other\0", 22));
}

// The reply says the account was linked only when the engine ended with
// success and left an authorization the next pass can use: an engine that
// says success and leaves none, too large a one, a link or a second name of
// another file is no link.
TEST_F(TokenTest, SuccessOnlyWhenTheExchangeLeftAUsableAuthorization) {
  struct Case {
    const char* what;
    const char* engine;  // the stand-in's body, run in the config folder
    bool linked;
  };
  const std::string elsewhere = sbx.Path("elsewhere");
  Sandbox::Write_File(elsewhere, "acct1\n");
  const std::vector<Case> cases = {
      {"a usable authorization", "printf 'acct1\\n' >.grive; exit 0", true},
      {"none at all", "rm -f .grive; exit 0", false},
      {"a failed exchange that left one", "printf 'acct1\\n' >.grive; exit 1", false},
      {"one over the cap", "rm -f .grive; head -c 1048577 /dev/zero >.grive; exit 0", false},
      {"a link", "rm -f .grive; ln -s \"$VELLORA_TEST_ELSEWHERE\" .grive; exit 0", false},
      {"a second name", "rm -f .grive; ln \"$VELLORA_TEST_ELSEWHERE\" .grive; exit 0", false},
      {"a FIFO", "rm -f .grive; mkfifo .grive; exit 0", false},
  };
  const std::string engine = sbx.Bin() + "grive";
  sbx.Set_Env("VELLORA_TEST_ELSEWHERE", elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox::Write_File(engine, std::string("#!/bin/sh\n") + c.engine + "\n");
    ASSERT_EQ(0, chmod(engine.c_str(), 0755));
    EXPECT_EQ(Submit("vellora-acct1").out,
              Script("onToken", c.linked ? SUCCESS_BODY : Code_Body(5001)));
  }
}

}  // namespace
