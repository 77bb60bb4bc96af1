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
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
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
    return {i, q, rng() % 2 == 0};
  }

  T_RUN_RESULT_ Send(const T_REQUEST_& r) const {
    return r.post ? sbx.Cgi_Post("", r.query, User(r.user)) : sbx.Cgi(r.query, User(r.user));
  }

  // Processes of the sandbox by what they run. A detached run is a fork of
  // the program that started it and keeps its command line.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const T_PROCESS_& p : sbx.Processes()) n += p.args.compare(0, prefix.size(), prefix) == 0;
    return n;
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
      for (const std::string& e : engines) found = found || e.find("/etc/" + user + " ") != std::string::npos;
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
};

TEST_F(Stress, RoundsOfConcurrentRequestsLeaveWholeSettings) {
  std::mt19937 rng(SEED);
  std::atomic<int> served{0}, malformed{0}, errchecks{0}, services{0};

  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<T_REQUEST_> requests;
    for (int n = 0; n < REQUESTS_PER_ROUND; ++n) requests.push_back(Pick(rng));
    int a = (int)(rng() % USERS), b = (int)(rng() % USERS);
    std::vector<std::thread> threads;
    for (const T_REQUEST_& r : requests) {
      threads.emplace_back([&, r] {
        T_RUN_RESULT_ out = Send(r);
        bool ok = out.status == 0 && reply_check::Is_Well_Formed_Reply(out.out);
        served++;
        if (!ok) {
          malformed++;
          ADD_FAILURE() << r.query << "\n" << out.out.substr(0, 300);
        }
      });
    }
    // The recorder and the service program beside the requests.
    for (int user : {a, b}) {
      threads.emplace_back([&, user] {
        T_RUN_RESULT_ out = sbx.Run({sbx.Bin() + "vellora-errcheck", User(user)});
        errchecks++;
        EXPECT_TRUE(out.status == 0 || out.status == 255) << out.status;
      });
    }
    threads.emplace_back([&, round] {
      T_RUN_RESULT_ out = sbx.Run({sbx.Bin() + "vellora-service", round % 2 ? "stop" : "start"});
      services++;
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(out.out, "");
    });
    for (std::thread& t : threads) t.join();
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
  std::vector<std::thread> threads;
  for (int i = 0; i < USERS; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      for (const std::string& q :
           {std::string("act=status"),
            "act=token&token=vellora-acct" + n + "&name=" + User(i) + "&callback=cb",
            "act=folder&sync=upload&folder=" + Url_Encode(Folder(i))}) {
        T_RUN_RESULT_ out = sbx.Cgi(q, User(i));
        served++;
        if (out.status != 0 || !reply_check::Is_Well_Formed_Reply(out.out)) malformed++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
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
  EXPECT_EQ(left, 0);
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
  printf("[ figures  ] stress: requests served %d, malformed replies %d, errcheck runs %d, "
         "service runs %d\n",
         served.load(), malformed.load(), errchecks.load(), services.load());
  printf("[ figures  ] stress: settings files checked %d, damaged %d, temporary files left %d\n",
         checked, damaged, temporary);
  printf("[ figures  ] stress: at the final stop %d wrappers and %d engine processes ran; "
         "left after it %d\n",
         wrappers_at_stop, engines_at_stop, left);
}

}  // namespace
