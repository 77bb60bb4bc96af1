// The folders action, run as the web server runs it: what the folder picker
// is shown (folders only, byte order, at most 1000), whose eyes decide
// (the session user's mode bits, not the endpoint's root), and which paths
// are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "platform.h"
#include "reply_check.h"
#include "sandbox.h"

namespace {

const char USER[] = "fiona";  // no system account of that name
// Owner and group ids that no account of the test machine holds.
constexpr uid_t STRANGER = 47731;

// A string exactly as the platform's JSON builder writes it: the listing
// must escape every name the way the rest of the endpoint does.
std::string Builder_String(const std::string& value) {
  T_JSON_* json = Json_Dict_Init();
  Json_Dict_Add_Str(json, "k", value.c_str());
  std::string text = Json_To_String(json);
  Json_Free(json);
  const std::string head = "{ \"k\": ";
  const std::string tail = " }";
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

std::string Listing(const std::string& path, std::vector<std::string> names,
                    bool truncated = false) {
  std::string body = "{ \"success\": true, \"path\": " + Builder_String(path) + ", \"folders\": [";
  for (size_t i = 0; i < names.size(); ++i) {
    body += (i > 0 ? ", " : "") + Builder_String(names[i]);
  }
  body += "]";
  if (truncated) body += ", \"truncated\": true";
  return JSON_HEADER + body + " }";
}

// The owner changes only when one is given (which takes root).
void Make_Dir(const std::string& path, mode_t mode = 0755, uid_t uid = (uid_t)-1,
              gid_t gid = (gid_t)-1) {
  Sandbox::Make_Dirs(path);
  if (uid != (uid_t)-1 || gid != (gid_t)-1) {
    ASSERT_EQ(0, chown(path.c_str(), uid, gid)) << path;
  }
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

void Make_Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
}

class FoldersTest : public ::testing::Test {
 protected:
  T_RUN_RESULT_ Ask(const std::string& path, const std::string& user = USER) {
    return sbx.Cgi(Query("folders", {{"path", path}}), user);
  }
  std::string Public(const std::string& rel = "") const { return sbx.Volume() + "/Public" + rel; }

  Sandbox sbx;
};

TEST_F(FoldersTest, SharesAndFoldersOnlyInByteOrder) {
  Make_Dir(sbx.Volume() + "/Backup");
  Make_Dir(sbx.Volume() + "/alpha");
  Make_Dir(sbx.Volume() + "/\xC3\x84rger");
  Make_Dir(sbx.Volume() + "/.snapshots");
  Sandbox::Write_File(sbx.Volume() + "/README", "not a share\n");
  // A share is often a link to where its data lies: the volume's entries
  // are the administrator's, and one that leads to a folder is a share.
  Make_Dir(sbx.Root() + "/data/Media/films");
  Make_Link(sbx.Root() + "/data/Media", sbx.Volume() + "/Media");
  Make_Link(sbx.Root() + "/data/missing", sbx.Volume() + "/Dangling");
  Make_Link("README", sbx.Volume() + "/ToAFile");
  EXPECT_EQ(Ask("/").out, Listing("/", {"Backup", "Media", "Public", "alpha", "\xC3\x84rger"}));
  EXPECT_EQ(Ask("/Media").out, Listing("/Media", {"films"}));
  EXPECT_EQ(Ask("/Media/films").out, Listing("/Media/films", {}));
  // Below the share, a link out of it still leads nowhere.
  Make_Link(sbx.Root() + "/data", sbx.Root() + "/data/Media/out");
  EXPECT_EQ(Ask("/Media").out, Listing("/Media", {"films"}));
  EXPECT_NE(Ask("/Media/out").out.find("5611"), std::string::npos);

  for (const char* name : {"b", "B", "a b", "_x", "\xC3\xA9t\xC3\xA9", "10", "9", ".hidden"}) {
    Make_Dir(Public("/") + name);
  }
  Make_Dir(Public("/b/inner"));  // only what lies directly inside
  Sandbox::Write_File(Public("/notes.txt"), "x");
  ASSERT_EQ(0, mkfifo(Public("/pipe").c_str(), 0644));
  const std::vector<std::string> inside = {"10", "9", "B", "_x", "a b", "b", "\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(Ask("/Public").out, Listing("/Public", inside));
  // The path comes back as it was asked for.
  EXPECT_EQ(Ask("/Public/").out, Listing("/Public/", inside));
  EXPECT_EQ(Ask("/Public//b").out, Listing("/Public//b", {"inner"}));
  EXPECT_EQ(Ask("/Public/b/inner").out, Listing("/Public/b/inner", {}));
}

TEST_F(FoldersTest, AnyNameBytesReachThePageAsTheBuilderWritesThem) {
  std::string every_byte;  // 0x01 to 0xFF but "/": 254 bytes, one name
  for (int c = 1; c < 256; ++c) {
    if (c != '/') every_byte += (char)c;
  }
  std::vector<std::string> names = {
      every_byte,
      "quote\" back\\slash",
      "tab\tline\nfeed\x7F",
      "\xE2\x80\xA8line\xE2\x80\xA9para",
      "\xED\xA0\x80surrogate",
      "\xC0\xAFoverlong",
      "\xF0\x9F\x98\x80smile",
      "\xF4\x90\x80\x80past",
      "cut\xE2\x82",
      "<img src=x onerror=alert(1)>",
      "%41 $(id) `id`",
  };
  for (const std::string& name : names) Make_Dir(Public("/") + name);
  std::sort(names.begin(), names.end());
  T_RUN_RESULT_ r = Ask("/Public");
  EXPECT_EQ(r.out, Listing("/Public", names));
  // And the whole body is JSON that a strict reader takes.
  std::string body = r.out.substr(JSON_HEADER.size());
  reply_check::T_READER_ reader(body);
  std::vector<reply_check::T_MEMBER_> members;
  ASSERT_TRUE(reader.Object(&members)) << body;
  EXPECT_EQ(reader.At(), body.size());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].kind, reply_check::K_ARRAY);
}

TEST_F(FoldersTest, LinksAreListedOnlyWhenTheyStayInTheShare) {
  Make_Dir(Public("/sub/deep"));
  Make_Dir(Public("/closed"), 0700);
  Make_Dir(sbx.Volume() + "/Backup/elsewhere");
  Sandbox::Write_File(Public("/file.txt"), "x");
  Make_Link("sub", Public("/to_sub"));
  Make_Link(Public("/sub/deep"), Public("/to_deep_absolute"));
  Make_Link(".", Public("/to_share"));
  Make_Link("to_sub", Public("/to_link"));
  Make_Link("../Backup/elsewhere", Public("/to_other_share"));
  Make_Link(sbx.Root(), Public("/to_root"));
  Make_Link("/", Public("/to_slash"));
  Make_Link("nowhere", Public("/dangling"));
  Make_Link("file.txt", Public("/to_file"));
  Make_Link("closed", Public("/to_closed"));
  Make_Link("sub", Public("/.to_sub_hidden"));
  Make_Link("loop_b", Public("/loop_a"));
  Make_Link("loop_a", Public("/loop_b"));

  EXPECT_EQ(Ask("/Public").out,
            Listing("/Public", {"sub", "to_deep_absolute", "to_link", "to_share", "to_sub"}));
  // Through a link that stays inside, the listing goes on.
  EXPECT_EQ(Ask("/Public/to_sub").out, Listing("/Public/to_sub", {"deep"}));
  EXPECT_EQ(Ask("/Public/to_link/deep").out, Listing("/Public/to_link/deep", {}));
}

TEST_F(FoldersTest, PathsThatDoNotResolveInTheirShareAre5611) {
  Make_Dir(Public("/sub"));
  Make_Dir(sbx.Volume() + "/Backup/elsewhere");
  Sandbox::Write_File(Public("/file.txt"), "x");
  Make_Link("../Backup", Public("/to_other_share"));
  Make_Link(sbx.Root(), Public("/to_root"));
  Make_Link("nowhere", Public("/dangling"));
  Make_Link("loop", Public("/loop"));
  for (const char* path :
       {"", "Public", "//", "/Nowhere", "/Nowhere/sub", "/Public/missing", "/Public/file.txt",
        "/Public/../Backup", "/Public/sub/..", "/Public/./sub", "/..", "/../volume1/Public",
        "/Public/to_other_share", "/Public/to_other_share/elsewhere", "/Public/to_root",
        "/Public/to_root/volume1", "/Public/dangling", "/Public/loop"}) {
    SCOPED_TRACE(std::string("path=[") + path + "]");
    EXPECT_EQ(Ask(path).out, Json_Code(5611));
  }
}

TEST_F(FoldersTest, MissingPathAndMissingSession) {
  EXPECT_EQ(sbx.Cgi("act=folders", USER).out, Json_Message("path=null"));
  EXPECT_EQ(sbx.Cgi(Query("folders", {{"path", "/"}}), "").out, Json_Code(5000));
  // A POST body serves as well as the query string.
  EXPECT_EQ(sbx.Cgi_Post("", "act=folders&path=%2FPublic", USER).out, Listing("/Public", {}));
}

TEST_F(FoldersTest, TruncatedAfterTheFirstThousandInByteOrder) {
  char name[16];
  for (int i = 0; i < 999; ++i) {
    snprintf(name, sizeof name, "n%04d", i);
    Make_Dir(Public("/full/") + name);
  }
  Make_Dir(Public("/full/.hidden"));
  Sandbox::Write_File(Public("/full/a_file"), "x");
  std::vector<std::string> first;
  for (int i = 0; i < 999; ++i) {
    snprintf(name, sizeof name, "n%04d", i);
    first.push_back(name);
  }
  // 999 folders and a hidden one and a file: all shown, nothing cut.
  EXPECT_EQ(Ask("/Public/full").out, Listing("/Public/full", first));
  Make_Dir(Public("/full/n0999"));
  first.push_back("n0999");
  EXPECT_EQ(Ask("/Public/full").out, Listing("/Public/full", first));

  // Two more, one of them first in byte order: it is kept, the last goes.
  Make_Dir(Public("/full/n1000"));
  Make_Dir(Public("/full/a"));
  first.insert(first.begin(), "a");
  first.pop_back();
  EXPECT_EQ(Ask("/Public/full").out, Listing("/Public/full", first, true));
}

// One request walks at most 4,096 components and reads at most 1,000 links:
// links that lead down a deep tree, or through other links, again and again
// are listed only until that is spent, and the reply says it was cut.
// Folders that are no links are listed all the same.
TEST_F(FoldersTest, LinksBeyondTheWalkingBudgetAreCut) {
  std::string deep = "../deep";
  for (int i = 0; i < 100; ++i) deep += "/d";
  Make_Dir(Public("/deep" + deep.substr(7)));
  Make_Dir(Public("/far/plain"));
  char name[16];
  for (int i = 0; i < 100; ++i) {
    snprintf(name, sizeof name, "l%03d", i);
    Make_Link(deep, Public("/far/") + name);
  }
  // Each of these takes two links: its own and "hop".
  Make_Dir(Public("/many"));
  Make_Link(".", Public("/many/hop"));
  for (int i = 0; i < 600; ++i) {
    snprintf(name, sizeof name, "m%03d", i);
    Make_Link("hop", Public("/many/") + name);
  }
  struct Case {
    const char* path;
    size_t most;  // what the budget lets through at most
  };
  // Over 100 components a link; 2 links a link, "hop" itself 1.
  for (const Case& c : {Case{"/Public/far", 1 + 4096 / 100}, Case{"/Public/many", 1000 / 2 + 1}}) {
    SCOPED_TRACE(c.path);
    T_RUN_RESULT_ r = Ask(c.path);
    EXPECT_NE(r.out.find("], \"truncated\": true }"), std::string::npos) << r.out.substr(0, 300);
    // Two commas before the list and one after it; no name holds one.
    const size_t listed = (size_t)std::count(r.out.begin(), r.out.end(), ',') - 2;
    EXPECT_GE(listed, 2u) << "links within the budget are listed";
    EXPECT_LE(listed, c.most);
  }
  EXPECT_NE(Ask("/Public/far").out.find("\"plain\""), std::string::npos);
  // A few such links are all listed, and nothing is cut.
  Make_Dir(Public("/few"));
  for (const char* link : {"a", "b", "c"}) Make_Link(deep, Public("/few/") + link);
  EXPECT_EQ(Ask("/Public/few").out, Listing("/Public/few", {"a", "b", "c"}));
}

// ---- Whose eyes: the endpoint runs as root, the listing follows the user ----

bool Can_Chown() { return geteuid() == 0; }

// A name without a system account gets what every account may enter: the
// others' bits, whoever owns the folder.
TEST_F(FoldersTest, NameWithoutAccountGetsTheOthersBits) {
  if (!Can_Chown()) GTEST_SKIP() << "needs root to give folders to another owner";
  struct Case {
    const char* name;
    mode_t mode;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"m0700", 0700, false}, {"m0755", 0755, true},  {"m0705", 0705, true},
      {"m0711", 0711, false}, {"m0744", 0744, false}, {"m0770", 0770, false},
      {"m0777", 0777, true},
  };
  std::vector<std::string> listed;
  for (const Case& c : cases) {
    Make_Dir(Public("/") + c.name, c.mode, STRANGER, STRANGER);
    if (c.listed) listed.push_back(c.name);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(Ask("/Public").out, Listing("/Public", listed));

  // A share closed to others is neither listed nor opened.
  Make_Dir(sbx.Volume() + "/Closed/inside", 0755, STRANGER, STRANGER);
  chmod((sbx.Volume() + "/Closed").c_str(), 0700);
  EXPECT_EQ(Ask("/").out, Listing("/", {"Public"}));
  EXPECT_EQ(Ask("/Closed").out, Json_Code(5611));
  EXPECT_EQ(Ask("/Closed/inside").out, Json_Code(5611));

  // Passing through a folder takes search alone, listing it takes read too.
  Make_Dir(Public("/m0711/sub"), 0755, STRANGER, STRANGER);
  Make_Dir(Public("/m0744/sub"), 0755, STRANGER, STRANGER);
  chmod(Public("/m0711").c_str(), 0711);
  chmod(Public("/m0744").c_str(), 0744);
  EXPECT_EQ(Ask("/Public/m0711").out, Json_Code(5611));
  EXPECT_EQ(Ask("/Public/m0711/sub").out, Listing("/Public/m0711/sub", {}));
  EXPECT_EQ(Ask("/Public/m0744").out, Json_Code(5611));
  EXPECT_EQ(Ask("/Public/m0744/sub").out, Json_Code(5611));
  // A link is judged by the folder it leads to, and by the way there.
  Make_Link("m0711/sub", Public("/via_search_only"));
  Make_Link("m0744/sub", Public("/via_no_search"));
  Make_Link("m0700", Public("/to_closed"));
  listed.push_back("via_search_only");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(Ask("/Public").out, Listing("/Public", listed));
}

// One throwaway system account, made and removed by this test: the owner's
// bits for the owner, the group's for a member (primary or supplementary),
// the others' for the rest.
TEST(FoldersAccountTest, AccountGetsOwnerGroupOrOtherBits) {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs root and useradd";
  }
  const char* user = "vleuser";
  Sandbox sbx;
  struct Remove_User {
    Sandbox& sbx;
    const char* name;
    ~Remove_User() { sbx.Run({"/usr/sbin/userdel", name}); }
  } remove_user{sbx, user};
  sbx.Run({"/usr/sbin/userdel", user});  // left over from a run that was killed
  T_RUN_RESULT_ made = sbx.Run({"/usr/sbin/useradd", "-r", "-M", "-d", "/nonexistent", "-s",
                                "/usr/sbin/nologin", "-G", "users", user});
  ASSERT_EQ(0, made.status) << made.err;
  struct passwd* pw = getpwnam(user);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t primary = pw->pw_gid;
  const gid_t users = 100;

  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"own_0700", 0700, uid, STRANGER, true},
      {"own_0300", 0300, uid, STRANGER, false},
      // The owner's bits decide for the owner, even when others may more.
      {"own_0077", 0077, uid, users, false},
      {"primary_0750", 0750, STRANGER, primary, true},
      {"supplementary_0750", 0750, STRANGER, users, true},
      {"member_0705", 0705, STRANGER, users, false},
      {"other_0705", 0705, STRANGER, STRANGER, true},
      {"other_0750", 0750, STRANGER, STRANGER, false},
      {"root_0700", 0700, 0, 0, false},
  };
  std::string base = sbx.Volume() + "/Public/";
  std::vector<std::string> listed;
  for (const Case& c : cases) {
    Make_Dir(base + c.name, c.mode, c.uid, c.gid);
    if (c.listed) listed.push_back(c.name);
  }
  std::sort(listed.begin(), listed.end());
  T_RUN_RESULT_ r = sbx.Cgi(Query("folders", {{"path", "/Public"}}), user);
  EXPECT_EQ(r.out, Listing("/Public", listed));
  // The same folders for a name without an account: the others' bits only.
  std::vector<std::string> for_nobody;
  for (const Case& c : cases) {
    if ((c.mode & 05) == 05) for_nobody.push_back(c.name);
  }
  std::sort(for_nobody.begin(), for_nobody.end());
  EXPECT_EQ(sbx.Cgi(Query("folders", {{"path", "/Public"}}), USER).out,
            Listing("/Public", for_nobody));
}

}  // namespace
