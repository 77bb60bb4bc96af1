// A bounded stress run of the installed system: a fixed number of rounds,
// each of 50 requests of mixed actions for 10 users sent at once, with
// vellora-errcheck and vellora-service start or stop running beside them,
// and the wrapper runs that the requests start doing real passes with the
// stand-in engine. The choices come from a fixed seed, so every run sends
// the same requests.
//
// Afterwards every settings file must read back whole with its keys in
// their value forms, no temporary file may be left, and a final "stop" must
// leave no wrapper or engine process of the sandbox running. The figures
// are printed for the README.
//
// One shell starts each batch of programs at once, as a web server would:
// forking from many threads of the test at the same time can hang under
// the emulator that runs the 32-bit build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cgi_actions_support.h"
#include "platform.h"
#include "reply_check.h"
#include "sandbox.h"

namespace {

constexpr int USERS = 10;
constexpr int ROUNDS = 6;
constexpr int REQUESTS_PER_ROUND = 50;
constexpr int FILES_PER_FOLDER = 20;
constexpr unsigned SEED = 20240501;

struct T_REQUEST_ {
  int user;
  std::string query;  // form-encoded parameters
  bool post;
};

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Programs that one shell starts together: each group in the background,
// the programs of a group one after another. Every program's output and
// exit status are kept in files of the batch folder.
class T_BATCH_ {
 public:
  explicit T_BATCH_(const Sandbox& sbx) : m_sbx(sbx), m_dir(sbx.Path("batch")) {
    Sandbox::Make_Dirs(m_dir);
  }

  // A program with its arguments, extra environment and standard input;
  // the index of its result.
  struct T_PROGRAM_ {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string input;
  };

  int Group(const std::vector<T_PROGRAM_>& programs) {
    int first = m_count;
    std::string line = "(";
    for (const T_PROGRAM_& p : programs) {
      const std::string n = m_dir + "/" + std::to_string(m_count++);
      Sandbox::Write_File(n + ".in", p.input);
      for (const auto& kv : p.env) line += " " + kv.first + "=" + Quoted(kv.second);
      for (const std::string& a : p.argv) line += " " + Quoted(a);
      line += " <" + Quoted(n + ".in") + " >" + Quoted(n + ".out") + " 2>/dev/null; echo $? >" +
              Quoted(n + ".rc") + ";";
    }
    m_script += line + " ) &\n";
    return first;
  }

  // Starts every group and waits for all of them.
  void Run() {
    T_RUN_RESULT_ r = m_sbx.Run({"/bin/sh", "-c", m_script + "wait\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    m_script.clear();
  }

  T_RUN_RESULT_ Result(int i) const {
    const std::string n = m_dir + "/" + std::to_string(i);
    T_RUN_RESULT_ r;
    r.out = Sandbox::Read_File(n + ".out");
    std::string rc = Sandbox::Read_File(n + ".rc");
    r.status = rc.empty() ? -1 : atoi(rc.c_str());
    return r;
  }

 private:
  const Sandbox& m_sbx;
  std::string m_dir;
  std::string m_script;
  int m_count = 0;
};

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last characters of the root make the names unique on the machine.
    tag = sbx.Root().substr(sbx.Root().size() - 6);
    for (int i = 0; i < USERS; ++i) {
      Make_User(sbx, User(i));
      std::map<std::string, std::string> files;
      for (int f = 0; f < FILES_PER_FOLDER; ++f) files["file" + std::to_string(f)] = "data";
      Make_Sync_Folder(sbx, "s" + std::to_string(i), files);
    }
    // Passes that take a while, so that requests meet runs under way.
    sbx.Set_Env("VELLORA_GRIVE_DELAY", "0.05");
  }

  std::string User(int i) const { return "s" + tag + "u" + std::to_string(i); }
  std::string Folder(int i) const { return "/Public/s" + std::to_string(i); }

  // One request of the mix; every action, the ones that start and stop runs
  // more often than unlink.
  T_REQUEST_ Pick(std::mt19937& rng) const {
    int i = (int)(rng() % USERS);
    int roll = (int)(rng() % 100);
    const char* modes[] = {"upload", "sync", "download"};
    std::string q;
    if (roll < 35) {
      q = "act=status";
    } else if (roll < 45) {
      q = "act=token&token=vellora-acct" + std::to_string(i) + "&name=" + User(i) + "&callback=cb";
    } else if (roll < 62) {
      q = "act=folder&folder=" + Url_Encode(Folder(i)) + "&sync=" + modes[rng() % 3];
    } else if (roll < 78) {
      q = "act=paused&paused=true";
    } else if (roll < 96) {
      q = "act=paused&paused=false";
    } else {
      q = "act=unlink";
    }
    // The reads go either way; the changes only as POST, as the page sends them.
    return {i, q, rng() % 2 == 0 || Page_Method(q) == "POST"};
  }

  static T_BATCH_::T_PROGRAM_ Program(const std::vector<std::string>& argv) {
    T_BATCH_::T_PROGRAM_ p;
    p.argv = argv;
    return p;
  }

  // The request as the web server starts vellora-cgi for it.
  T_BATCH_::T_PROGRAM_ Request(const T_REQUEST_& r) const {
    T_BATCH_::T_PROGRAM_ p;
    p.argv = {sbx.Bin() + "vellora-cgi"};
    p.env = {{"REMOTE_USER", User(r.user)}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    if (r.post) {
      p.env["REQUEST_METHOD"] = "POST";
      p.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
      p.env["CONTENT_LENGTH"] = std::to_string(r.query.size());
      p.env["QUERY_STRING"] = "";
      p.input = r.query;
    } else {
      p.env["REQUEST_METHOD"] = "GET";
      p.env["QUERY_STRING"] = r.query;
    }
    return p;
  }

  // Counts the replies of requests first to first + n - 1.
  void Check_Replies(const T_BATCH_& batch, int first, int n) {
    for (int i = first; i < first + n; ++i) {
      T_RUN_RESULT_ r = batch.Result(i);
      served++;
      ::testing::AssertionResult shape = reply_check::Is_Well_Formed_Reply(r.out);
      if (r.status != 0 || !shape) {
        malformed++;
        ADD_FAILURE() << "request " << i << ": status " << r.status << ", " << shape.message()
                      << "\n" << r.out;
      }
    }
  }

  // Processes of the sandbox by what they run. A detached run is a fork of
  // the program that started it and keeps its command line.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const T_PROCESS_& p : sbx.Processes()) n += p.args.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::string Process_List() const {
    std::string out;
    for (const T_PROCESS_& p : sbx.Processes()) out += std::to_string(p.pid) + " " + p.args + "\n";
    return out;
  }
  std::string Wrapper() const { return "/bin/sh " + sbx.Bin() + "grivewrap.sh "; }
  std::string Engine() const { return "/bin/sh " + sbx.Bin() + "grive "; }

  // Every detached run has reached its wrapper, and every wrapper its
  // engine: what a stop now ends cannot start again behind it.
  bool Runs_Settled() const {
    std::set<std::string> wrapped, engines;
    int launchers = 0;
    for (const T_PROCESS_& p : sbx.Processes()) {
      if (p.args.compare(0, Wrapper().size(), Wrapper()) == 0) {
        wrapped.insert(p.args.substr(Wrapper().size()));
        launchers--;
      } else if (p.args.compare(0, Engine().size(), Engine()) == 0) {
        engines.insert(p.args);
      } else if (p.args.compare(0, sbx.Bin().size() + 8, sbx.Bin() + "vellora-") == 0) {
        launchers++;
      }
    }
    if (launchers != 0) return false;
    for (const std::string& w : wrapped) {
      std::string user = w.substr(0, w.find(' '));
      bool found = false;
      for (const std::string& e : engines)
        found = found || e.find("/etc/" + user + " ") != std::string::npos;
      if (!found) return false;
    }
    return true;
  }

  // A settings file that reads back whole: the store parses all of it, it
  // holds the one section "user" with known keys in their value forms and
  // the values this run sent, and written anew it is the same bytes.
  ::testing::AssertionResult Is_Whole(int i) const {
    const std::string path = Settings_Path(sbx, User(i));
    T_STR_SECT_NODE_* list = nullptr;
    if (Read_Conf_File(path.c_str(), &list) != 0 || list == nullptr) {
      return ::testing::AssertionFailure() << "unreadable: " << Sandbox::Read_File(path);
    }
    std::string why;
    if (std::string(list->name) != "user" || list->next != nullptr) why = "sections";
    auto is_int = [](const std::string& v) {
      size_t digits = v.find_first_not_of('-') == 1 ? 1 : 0;
      return v.size() > digits && v.size() < 21 &&
             v.find_first_not_of("0123456789", digits) == std::string::npos;
    };
    for (T_STR_PAIR_NODE_* p = list->pairs; p != nullptr && why.empty(); p = p->next) {
      std::string key = p->key, v = p->value;
      bool ok = (key == "paused" && (v == "Yes" || v == "No")) ||
                ((key == "error" || key == "last_file_size") && is_int(v)) ||
                (key == "folder" && (v.empty() || v == Folder(i))) ||
                (key == "sync" && (v == "upload" || v == "sync" || v == "download"));
      if (!ok) why = key + "=" + v;
    }
    const std::string copy = sbx.Path("settings-copy");
    Write_Conf_File(copy.c_str(), list);
    Release_Sect_List(list);
    if (why.empty() && Sandbox::Read_File(copy) != Sandbox::Read_File(path)) why = "layout";
    unlink(copy.c_str());
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << User(i) << ": " << why << "\n"
                                         << Sandbox::Read_File(path);
  }

  Sandbox sbx;
  std::string tag;
  int served = 0, malformed = 0;
};

TEST_F(Stress, RoundsOfConcurrentRequestsLeaveWholeSettings) {
  std::mt19937 rng(SEED);
  T_BATCH_ batch(sbx);
  int errchecks = 0, services = 0;

  for (int round = 0; round < ROUNDS; ++round) {
    int first = -1;
    for (int n = 0; n < REQUESTS_PER_ROUND; ++n) {
      int i = batch.Group({Request(Pick(rng))});
      if (first < 0) first = i;
    }
    // The recorder and the service program beside the requests.
    std::vector<int> beside;
    for (int k = 0; k < 2; ++k) {
      beside.push_back(
          batch.Group({Program({sbx.Bin() + "vellora-errcheck", User((int)(rng() % USERS))})}));
    }
    int service =
        batch.Group({Program({sbx.Bin() + "vellora-service", round % 2 ? "stop" : "start"})});
    batch.Run();
    Check_Replies(batch, first, REQUESTS_PER_ROUND);
    for (int i : beside) {
      T_RUN_RESULT_ r = batch.Result(i);
      errchecks++;
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
    }
    T_RUN_RESULT_ r = batch.Result(service);
    services++;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 120));

  // The final stop must meet runs under way: every user's files change, and
  // every user links and chooses its folder again, each file now taking a
  // second to send.
  sbx.Set_Env("VELLORA_GRIVE_DELAY", "1");
  for (int i = 0; i < USERS; ++i) {
    for (int f = 0; f < FILES_PER_FOLDER; ++f) {
      Sandbox::Write_File(sbx.Volume() + Folder(i) + "/file" + std::to_string(f), "changed");
    }
  }
  int first = -1;
  for (int i = 0; i < USERS; ++i) {
    const std::string n = std::to_string(i);
    int g = batch.Group(
        {Request({i, "act=status", false}),
         Request(
             {i, "act=token&token=vellora-acct" + n + "&name=" + User(i) + "&callback=cb", true}),
         Request({i, "act=folder&sync=upload&folder=" + Url_Encode(Folder(i)), true})});
    if (first < 0) first = g;
  }
  batch.Run();
  Check_Replies(batch, first, 3 * USERS);
  for (int i = 0; i < USERS; ++i) EXPECT_EQ(Setting(sbx, User(i), "paused"), "No");
  ASSERT_TRUE(Sandbox::Wait_For([&] { return Runs_Settled() && Count(Engine()) > 0; }, 60));
  int engines_at_stop = Count(Engine());
  int wrappers_at_stop = Count(Wrapper());

  T_RUN_RESULT_ stop = sbx.Run({sbx.Bin() + "vellora-service", "stop"});
  services++;
  EXPECT_EQ(stop.status, 0);
  // A pass would go on for 20 seconds; a stopped one ends at once, and its
  // wrapper after it.
  Sandbox::Wait_For([&] { return Count(Wrapper()) + Count(Engine()) == 0; }, 10);
  int left = Count(Wrapper()) + Count(Engine());
  EXPECT_EQ(left, 0) << Process_List();
  ASSERT_TRUE(Sandbox::Wait_For([&] { return sbx.Processes().empty(); }, 60));
  EXPECT_EQ(Sandbox::Read_File(sbx.Crontab()).find("# app@vellora"), std::string::npos);

  int checked = 0, damaged = 0;
  for (int i = 0; i < USERS; ++i) {
    if (!Sandbox::Exists(Settings_Path(sbx, User(i)))) continue;
    checked++;
    ::testing::AssertionResult whole = Is_Whole(i);
    if (!whole) damaged++;
    EXPECT_TRUE(whole);
  }
  int temporary = 0;
  for (const std::string& path : Sandbox::List_Tree(sbx.Root())) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(".tmp.") != std::string::npos || name.compare(0, 9, ".crontab.") == 0) {
      temporary++;
      ADD_FAILURE() << "left: " << path;
    }
  }
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(temporary, 0);
  printf("[ figures  ] stress: %d rounds of %d concurrent requests for %d users\n", ROUNDS,
         REQUESTS_PER_ROUND, USERS);
  printf(
      "[ figures  ] stress: requests served %d, malformed replies %d, errcheck runs %d, "
      "service runs %d\n",
      served, malformed, errchecks, services);
  printf("[ figures  ] stress: settings files checked %d, damaged %d, temporary files left %d\n",
         checked, damaged, temporary);
  printf(
      "[ figures  ] stress: at the final stop %d wrappers and %d engine processes ran; "
      "left after it %d\n",
      wrappers_at_stop, engines_at_stop, left);
}

}  // namespace
