// The request entry of the installed vellora-cgi: the session is settled
// first, then the action is looked up; every answer is one reply and exit
// status 0.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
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

// ---- Where a request comes from -----------------------------------------------

struct T_ORIGIN_CASE_ {
  const char* what;
  std::map<std::string, std::string> headers;
  bool accepted;
};

const std::vector<T_ORIGIN_CASE_> ORIGIN_CASES = {
    {"no headers", {}, true},
    // The browser's own mark decides wherever it is sent, whatever Host
    // and Origin say (a front may rewrite Host, or serve https).
    {"Sec-Fetch-Site same-origin", {{"HTTP_SEC_FETCH_SITE", "same-origin"}}, true},
    {"Sec-Fetch-Site none", {{"HTTP_SEC_FETCH_SITE", "none"}}, true},
    {"Sec-Fetch-Site cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, false},
    {"Sec-Fetch-Site same-site", {{"HTTP_SEC_FETCH_SITE", "same-site"}}, false},
    {"Sec-Fetch-Site empty", {{"HTTP_SEC_FETCH_SITE", ""}}, false},
    {"HTTPS front: same-origin, https Origin, http request",
     {{"HTTP_SEC_FETCH_SITE", "same-origin"},
      {"HTTP_HOST", "nas.local"},
      {"HTTP_ORIGIN", "https://nas.local"}},
     true},
    {"front that rewrites Host, same-origin",
     {{"HTTP_SEC_FETCH_SITE", "same-origin"},
      {"HTTP_HOST", "127.0.0.1:8080"},
      {"HTTP_ORIGIN", "https://nas.local"}},
     true},
    {"Origin equal but cross-site",
     {{"HTTP_SEC_FETCH_SITE", "cross-site"},
      {"HTTP_HOST", "nas.local"},
      {"HTTP_ORIGIN", "http://nas.local"}},
     false},
    // Without it: Origin against Host.
    {"Origin equal", {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "http://nas.local:8080"}},
     true},
    {"Origin equal, other letter case",
     {{"HTTP_HOST", "NAS.local:8080"}, {"HTTP_ORIGIN", "HTTP://nas.LOCAL:8080"}}, true},
    {"Origin other host",
     {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "http://evil.example:8080"}}, false},
    {"Origin host that only begins like ours",
     {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "http://nas.local.evil.example:8080"}},
     false},
    {"Origin other port", {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "http://nas.local:8081"}},
     false},
    {"Origin without the port", {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "http://nas.local"}},
     false},
    {"Origin https on Host's explicit port",
     {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "https://nas.local:8080"}}, true},
    {"Origin null", {{"HTTP_HOST", "nas.local:8080"}, {"HTTP_ORIGIN", "null"}}, false},
    {"Origin empty", {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", ""}}, false},
    {"Origin with a path", {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "http://nas.local/"}},
     false},
    {"Origin of another scheme", {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "ftp://nas.local"}},
     false},
    {"Origin without a Host", {{"HTTP_ORIGIN", "http://nas.local"}}, false},
    // A Host without a port: the browser spoke to 80 or 443, and the HTTPS
    // front's requests reach us as http.
    {"no port: http Origin", {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "http://nas.local"}},
     true},
    {"no port: https Origin, http request",
     {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "https://nas.local"}}, true},
    {"no port: https Origin, https request",
     {{"HTTPS", "on"}, {"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "https://nas.local:443"}}, true},
    {"no port: default port written in Origin",
     {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "http://nas.local:80"}}, true},
    {"no port: https Origin on 80", {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "https://nas.local:80"}},
     true},
    {"no port: Origin on another port",
     {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "http://nas.local:8081"}}, false},
    {"no port: empty Host port", {{"HTTP_HOST", "nas.local:"}, {"HTTP_ORIGIN", "https://nas.local"}},
     true},
    {"Host :80, Origin https", {{"HTTP_HOST", "nas.local:80"}, {"HTTP_ORIGIN", "https://nas.local"}},
     false},
    {"Host :80, Origin http", {{"HTTP_HOST", "nas.local:80"}, {"HTTP_ORIGIN", "http://nas.local"}},
     true},
    {"Host :443, Origin https",
     {{"REQUEST_SCHEME", "https"}, {"HTTP_HOST", "nas.local:443"},
      {"HTTP_ORIGIN", "https://nas.local"}},
     true},
    {"IPv6 host", {{"HTTP_HOST", "[fd00::1]:5000"}, {"HTTP_ORIGIN", "http://[fd00::1]:5000"}},
     true},
    {"IPv6 host, other port",
     {{"HTTP_HOST", "[fd00::1]:5000"}, {"HTTP_ORIGIN", "http://[fd00::1]:5001"}}, false},
};

// A pause changes the settings and the schedule: refused, it changes
// neither; accepted, it pauses.
TEST(Entry, RequestsFromAnotherOriginAreRefusedAndChangeNothing) {
  Sandbox sbx;
  const std::string user = User();
  const std::string entry = Schedule_Entry(sbx, user, "/old", " -U") + "\n";
  for (const T_ORIGIN_CASE_& c : ORIGIN_CASES) {
    SCOPED_TRACE(c.what);
    Make_User(sbx, user, {{"paused", "No"}, {"folder", "/Public"}});
    Sandbox::Write_File(sbx.Crontab(), entry);
    T_RUN_RESULT_ r = Cgi_With(sbx, "act=paused&paused=true", user, c.headers);
    EXPECT_EQ(r.status, 0);
    if (c.accepted) {
      EXPECT_EQ(r.out, Json_Success());
      EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
      EXPECT_TRUE(Schedule_Of(sbx, user).empty());
    } else {
      EXPECT_EQ(r.out, SESSION_REPLY);
      EXPECT_EQ(Setting(sbx, user, "paused"), "No");
      EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()), entry);
    }
  }
}

// The forged link of a code exchange: the account is not swapped, and the
// refusal is the plain session reply, not wrapped for the callback.
TEST(Entry, CrossSiteTokenRequestRunsNoEngine) {
  Sandbox sbx;
  sbx.Set_Env("VELLORA_GRIVE_RECORD", sbx.Path("grive.args"));
  const std::string query = "act=token&token=vellora-attacker&name=" + User() + "&callback=x";
  for (const auto& headers : std::vector<std::map<std::string, std::string>>{
           {{"HTTP_SEC_FETCH_SITE", "cross-site"}},
           {{"HTTP_HOST", "nas.local"}, {"HTTP_ORIGIN", "https://evil.example"}}}) {
    T_RUN_RESULT_ r = Cgi_With(sbx, query, User(), headers);
    EXPECT_EQ(r.out, SESSION_REPLY);
  }
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("grive.args")));
  EXPECT_EQ(Sandbox::List_Tree(sbx.Etc()), std::vector<std::string>{});
}

// ---- Which methods an action answers -------------------------------------------

// A change sent by anything but POST (an image, a link, a prefetch) is
// refused like a request from another site and changes nothing; without
// REQUEST_METHOD no web server sent it, and it is served.
TEST(Entry, ChangesAnswerOnlyPost) {
  Sandbox sbx;
  sbx.Set_Env("VELLORA_GRIVE_RECORD", sbx.Path("grive.args"));
  const std::string user = User();
  const std::string folder = Make_Sync_Folder(sbx, "methods");
  Make_User(sbx, user, {{"paused", "No"}, {"folder", folder}, {"sync", "upload"}});
  Sandbox::Write_File(sbx.User_Dir(user) + "/.grive", "acct\n");
  const std::string entry = Schedule_Entry(sbx, user, "/old", " -U") + "\n";
  Sandbox::Write_File(sbx.Crontab(), entry);
  const std::string settings = Sandbox::Read_File(Settings_Path(sbx, user));
  const std::vector<std::string> changes = {
      "act=token&token=vellora-other&name=" + user + "&callback=cb",
      "act=folder&folder=" + Url_Encode(folder) + "&sync=download", "act=paused&paused=true",
      "act=unlink", "act=run"};
  auto request = [&](const std::string& query, const char* method) {
    std::map<std::string, std::string> env = Request_Env(query, method ? method : "");
    if (method == nullptr) env.erase("REQUEST_METHOD");
    env["REMOTE_USER"] = user;
    return sbx.Run({sbx.Bin() + "vellora-cgi"}, env);
  };
  for (const std::string& query : changes) {
    for (const char* method : {"GET", "HEAD", "PUT", "post", ""}) {
      T_RUN_RESULT_ r = request(query, method);
      EXPECT_EQ(r.out, SESSION_REPLY) << method << " " << query;
      EXPECT_EQ(r.status, 0);
    }
  }
  EXPECT_EQ(Sandbox::Read_File(Settings_Path(sbx, user)), settings);
  EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()), entry);
  EXPECT_EQ(Sandbox::List_Tree(sbx.User_Dir(user)),
            (std::vector<std::string>{".config", ".grive"}));
  EXPECT_FALSE(Sandbox::Exists(sbx.Path("grive.args")));

  // The reads answer GET and POST alike.
  for (const char* method : {"GET", "POST"}) {
    for (const std::string query :
         {"act=status", "act=folders&path=%2F", "act=history", "act=log"}) {
      T_RUN_RESULT_ r = request(query, method);
      EXPECT_EQ(r.out.rfind(JSON_HEADER + "{ \"success\": true", 0), 0u) << method << r.out;
    }
  }
  // No web server, no method: a script of the appliance's own is served.
  EXPECT_EQ(request("act=paused&paused=true", nullptr).out, Json_Success());
  EXPECT_EQ(Setting(sbx, user, "paused"), "Yes");
  EXPECT_TRUE(Schedule_Of(sbx, user).empty());
}

// ---- Started with SIGCHLD ignored ----------------------------------------------

// A web server may hand its ignored SIGCHLD on to us; the commands must
// still be waited for and their status read.
TEST(Entry, SigchldIgnoredByTheStarterChangesNoReply) {
  Sandbox sbx;
  const std::string user = User();
  std::string folder = Make_Sync_Folder(sbx, "ignored");
  auto cgi = [&](const std::string& query) {
    return sbx.Run({"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 127",
                    sbx.Bin() + "vellora-cgi"},
                   Cgi_Env(query, user));
  };
  // The launcher does hand the disposition on.
  T_RUN_RESULT_ probe = sbx.Run({"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV",
                                 "/bin/grep", "^SigIgn", "/proc/self/status"});
  unsigned long ignored = strtoul(probe.out.substr(probe.out.find(':') + 1).c_str(), nullptr, 16);
  ASSERT_TRUE(ignored & (1ul << (SIGCHLD - 1))) << probe.out;

  T_RUN_RESULT_ r = cgi("act=token&token=vellora-acct5&name=" + user + "&callback=cb");
  EXPECT_EQ(r.out, SCRIPT_HEADER + "cb(" + SUCCESS_BODY + ")");
  Put_Setting(sbx, user, "paused", "No");
  Put_Setting(sbx, user, "folder", folder);
  Put_Setting(sbx, user, "sync", "upload");
  // The end of a pass as the engine writes it: at the line start and after
  // the time.
  Sandbox::Write_File(sbx.User_Dir(user) + "/grivelog",
                      "Finished!\n2024-05-01 10:00:00  Finished!\n");
  r = cgi("act=status");
  // Linked, and no run under way: the last pass finished.
  EXPECT_NE(r.out.find("\"token\": \"true\", \"name\": \"acct5\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"last_exec\": true, \"status\": \"idle\""), std::string::npos) << r.out;
}

}  // namespace
