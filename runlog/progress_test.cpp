/*
 * Checks the remaining count, the total and the finished flag read from a test user's newest run
 * log. New_User makes a config folder named after the running test, Write and Touch put logs with
 * chosen contents and times in it, and Progress runs Check_File_Number and returns its three
 * values together. Whole_Line_Reading applies the same rules to a log in memory. The fixed cases
 * hold it to their expected values, and the random logs then use it as the yardstick.
 */
#include "progress.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_root.h"

namespace {

// 21 characters that the reader does not interpret; a message follows them.
const std::string PREFIX = "[2024-05-01 10:00:00]";
// These three are built from PREFIX while the program starts, so they must stand below it: such
// variables of one source file are initialised in their order.
const std::string SYNC = PREFIX + "Synchronizing files\n";
const std::string COUNT_END = PREFIX + "CountEnd\n";
const std::string FINISHED = PREFIX + "Finished!\n";
// The character at offset 21 is a small "s", which begins no message, so the reader counts this as
// a plain file line.
std::string File(const std::string& name) { return PREFIX + "sync \"" + name + "\"\n"; }

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Root_Env);

std::string User_Dir(const std::string& user) {
  return Root_Env::root + "/usr/local/Quessel/vellora/etc/" + user;
}

// Returns nothing because ASSERT_TRUE needs a void function. The stream closes on return, so a
// reader then finds the whole content.
void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

// Sets a file's modification time to now + offset seconds.
void Touch(const std::string& path, int offset) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) + offset;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A fresh user config folder for the running test.
std::string New_User(const std::string& suffix = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string user = std::string(info->name()) + suffix;
  // A case of a parametrised test is named like "GiveTheirCounts/EmptyLog"; without the slash it
  // stays the name of a single folder.
  for (char& c : user) {
    if (c == '/') c = '_';
  }
  mkdir(User_Dir(user).c_str(), 0777);
  return user;
}

struct T_RESULT_ {
  int remaining;
  int total;
  bool not_finished;
};

bool operator==(const T_RESULT_& a, const T_RESULT_& b) {
  return a.remaining == b.remaining && a.total == b.total && a.not_finished == b.not_finished;
}

std::ostream& operator<<(std::ostream& os, const T_RESULT_& r) {
  return os << "{remaining " << r.remaining << ", total " << r.total
            << ", not_finished " << r.not_finished << "}";
}

// As the status report calls it: both counts at -1, the flag false.
T_RESULT_ Progress(const std::string& user, int remaining = -1, int total = -1) {
  // The flag goes in false, so a true in the result was set by the call, even where there is no
  // log.
  T_RESULT_ r = {remaining, total, false};
  Check_File_Number(user.c_str(), r.remaining, r.total, r.not_finished);
  return r;
}

// The reading rules applied to whole lines held in memory: the reader must
// give the same results whatever the length of its lines.
T_RESULT_ Whole_Line_Reading(const std::string& log, int remaining, int total) {
  // The size is tested first because compare throws when its start lies past the end of the line.
  auto holds = [](const std::string& line, const std::string& msg) {
    return line.size() >= 21 + msg.size() && line.compare(21, msg.size(), msg) == 0;
  };
  T_RESULT_ r = {remaining, total, true};
  std::string prev;
  bool started = false, counting = false;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    size_t end = nl == std::string::npos ? log.size() : nl + 1;
    std::string line = log.substr(at, end - at);
    at = end;
    if (holds(line, "Finished!")) r.not_finished = false;
    if (holds(line, "Synchronizing files")) started = true;
    // The order matters: a "Synchronizing files" line has just set started and so counts itself,
    // while the first CountEnd line has not set counting yet. After "5 files", CountEnd, a file,
    // "Synchronizing files" and a file, remaining goes 6, 6, 5, 4. Unsigned arithmetic makes the
    // count wrap.
    if (started && counting && !holds(prev, "Finished!")) r.remaining = (int)((uint32_t)r.remaining - 1u);
    if (holds(line, "CountEnd")) {
      counting = true;
      if (holds(prev, "Synchronizing files")) {
        r.remaining = r.total = 0;
      } else {
        // strtoll gives the largest 64-bit value for a number too big for it; the low 32 bits of
        // that are all ones, so total is -1 and remaining 0.
        int n = (int)(uint32_t)(uint64_t)strtoll(prev.c_str(), nullptr, 10);
        r.total = n;
        r.remaining = (int)((uint32_t)n + 1u);
      }
    }
    // Cut like the line heads the reader gets, so that both take the count from the same bytes.
    prev = line.substr(0, 4095);
  }
  return r;
}

// ---- A pass as the engine writes it, line by line ---------------------------

TEST(Check_File_Number, FollowsAPassLineByLine) {
  struct T_STEP_ {
    std::string line;
    T_RESULT_ after;
  };
  // With 3 files announced, CountEnd sets remaining to 4, and the three files and the "Finished!"
  // line bring it to 0. The line right after that is passed over; the next one gives -1.
  const std::vector<T_STEP_> steps = {
      {PREFIX + "Reading local directories\n", {-1, -1, true}},
      {SYNC, {-1, -1, true}},
      {"3 files to synchronize\n", {-1, -1, true}},
      {COUNT_END, {4, 3, true}},  // the file in progress counts: -1 done
      {File("a.txt"), {3, 3, true}},
      {File("b.txt"), {2, 3, true}},
      {File("c.txt"), {1, 3, true}},
      {FINISHED, {0, 3, false}},
      {PREFIX + "right after Finished!, no file\n", {0, 3, false}},
      {PREFIX + "any later line\n", {-1, 3, false}},
      // A second count: the CountEnd line first lowers, then sets anew.
      {"7 more\n", {-2, 3, false}},
      {COUNT_END, {8, 7, false}},
      {File("d.txt"), {7, 7, false}},
  };
  std::string user = New_User();
  std::string log;
  for (size_t i = 0; i < steps.size(); ++i) {
    log += steps[i].line;
    Write(User_Dir(user) + "/grivelog", log);
    EXPECT_EQ(Progress(user), steps[i].after) << "after line " << i + 1 << ": " << steps[i].line;
  }
}

// ---- Whole logs --------------------------------------------------------------

struct T_LOG_CASE_ {
  // Also the last part of the test's name, so it must be unique and hold nothing but letters,
  // digits and underscores.
  const char* name;
  std::string log;
  T_RESULT_ expected;
};

void PrintTo(const T_LOG_CASE_& c, std::ostream* os) { *os << c.name; }

class Logs : public ::testing::TestWithParam<T_LOG_CASE_> {};

TEST_P(Logs, GiveTheirCounts) {
  const T_LOG_CASE_& c = GetParam();
  std::string user = New_User();
  Write(User_Dir(user) + "/grivelog", c.log);
  EXPECT_EQ(Progress(user), c.expected);
  EXPECT_EQ(Whole_Line_Reading(c.log, -1, -1), c.expected) << "the fixture itself";
}

// The length is given because the text begins with a NUL, where a C string would end. It also cuts
// the text to 21 bytes, leaving out the final "3", so that an appended message stands at its
// offset.
const std::string NUL_PREFIX("\0\0\xff\xfe\xc3\x28 binary \x80\x80\x80 0123", 21);

// CountEnd right after "Synchronizing files" sets both counts to 0, so three file lines then give
// -3. Otherwise remaining is the count plus one: 4294967299 is 2 to the 32nd plus 3, which leaves
// a total of 3 and 4 remaining.
INSTANTIATE_TEST_SUITE_P(
    Check_File_Number, Logs,
    ::testing::Values(
        T_LOG_CASE_{"CountEndRightAfterSynchronizing",
                    Join({SYNC, COUNT_END, File("a"), File("b"), File("c")}),
                    {-3, 0, true}},
        T_LOG_CASE_{"NoCountEnd", Join({SYNC, File("a"), File("b"), FINISHED}),
                    {-1, -1, false}},
        // Lines lower the count only once "Synchronizing files" was read;
        // that line itself already lowers it.
        T_LOG_CASE_{"CountEndBeforeSynchronizing",
                    Join({"5 files\n", COUNT_END, File("a"), SYNC, File("b")}), {4, 5, true}},
        T_LOG_CASE_{"CountLineBeginsWithALetter", Join({SYNC, "x3 files\n", COUNT_END}),
                    {1, 0, true}},
        T_LOG_CASE_{"CountLineBeginsWithABracket", Join({SYNC, PREFIX + "3\n", COUNT_END}),
                    {1, 0, true}},
        T_LOG_CASE_{"CountLineWithBlanksAndSign", Join({SYNC, " \t+12 files\n", COUNT_END}),
                    {13, 12, true}},
        T_LOG_CASE_{"NegativeCount", Join({SYNC, "-5\n", COUNT_END}), {-4, -5, true}},
        T_LOG_CASE_{"CountAbove2To32KeepsItsLow32Bits", Join({SYNC, "4294967299\n", COUNT_END}),
                    {4, 3, true}},
        T_LOG_CASE_{"CountOf2To31IsNegative", Join({SYNC, "2147483648\n", COUNT_END}),
                    {INT32_MIN + 1, INT32_MIN, true}},
        T_LOG_CASE_{"CountOfIntMaxWrapsWhenOneIsAdded", Join({SYNC, "2147483647\n", COUNT_END}),
                    {INT32_MIN, INT32_MAX, true}},
        T_LOG_CASE_{"CountBeyond64BitsSaturates",
                    Join({SYNC, "99999999999999999999999\n", COUNT_END}), {0, -1, true}},
        T_LOG_CASE_{"CountEndFollowedByMoreLetters",
                    Join({SYNC, "2\n", PREFIX + "CountEndless\n"}), {3, 2, true}},
        // 29 characters with the message at the offset cut short, the
        // message at the wrong offset, and no room at all.
        T_LOG_CASE_{"ShortLinesHoldNoFinished",
                    Join({PREFIX + "Finished\n", PREFIX.substr(1) + "Finished!\n", "Finished!\n",
                          PREFIX + "Finishe"}),
                    {-1, -1, true}},
        T_LOG_CASE_{"FinishedWithoutFinalNewline",
                    Join({SYNC, "2\n", COUNT_END, File("a"), File("b"), PREFIX + "Finished!"}),
                    {0, 2, false}},
        T_LOG_CASE_{"FileLineWithoutFinalNewlineCounts",
                    Join({SYNC, "2\n", COUNT_END, File("a"), PREFIX + "half-written"}),
                    {1, 2, true}},
        T_LOG_CASE_{"NulAndInvalidUtf8InPrefixes",
                    Join({NUL_PREFIX + "Synchronizing files\n", std::string("6\0garbage\xff\n", 11),
                          NUL_PREFIX + "CountEnd\n", NUL_PREFIX + "\xff\xfe\n",
                          NUL_PREFIX + "Finished!\n"}),
                    {5, 6, false}},
        T_LOG_CASE_{"NulInsideAMessage",
                    Join({PREFIX + std::string("Finis\0hed!\n", 11), SYNC, "1\n",
                          PREFIX + std::string("Count\0End\n", 10)}),
                    {-1, -1, true}},
        T_LOG_CASE_{"EmptyLog", "", {-1, -1, true}}),
    [](const ::testing::TestParamInfo<T_LOG_CASE_>& info) { return info.param.name; });

// ---- Which log ---------------------------------------------------------------

TEST(Check_File_Number, NoLogKeepsTheCallersCounts) {
  std::string user = New_User();
  EXPECT_EQ(Progress(user, 17, 42), (T_RESULT_{17, 42, true}));
  Write(User_Dir(user) + "/other.log", FINISHED);
  EXPECT_EQ(Progress(user, 17, 42), (T_RESULT_{17, 42, true}));
  EXPECT_EQ(Progress("no-such-user", 5, 6), (T_RESULT_{5, 6, true}));
}

TEST(Check_File_Number, ReadsTheNewestLogByModificationTime) {
  std::string user = New_User();
  std::string dir = User_Dir(user);
  Write(dir + "/grivelog.x", Join({SYNC, "1\n", COUNT_END}));
  Write(dir + "/grivelog.z", Join({SYNC, "9\n", COUNT_END, FINISHED}));
  Write(dir + "/grivelog.y", Join({SYNC, "5\n", COUNT_END, File("a")}));
  // The times are set after the writing, which would renew them. The newest, grivelog.y, is
  // neither first nor last by name, so a choice by name order would show.
  Touch(dir + "/grivelog.x", -300);
  Touch(dir + "/grivelog.z", -200);
  Touch(dir + "/grivelog.y", -100);
  EXPECT_EQ(Progress(user), (T_RESULT_{5, 5, true}));
  Touch(dir + "/grivelog.x", 0);
  EXPECT_EQ(Progress(user), (T_RESULT_{2, 1, true}));
}

// The wrapper's own logs in its order, whatever their times say: a clock
// set back makes the newest pass's log look older than the one before.
TEST(Check_File_Number, ReadsTheWrappersNewestLogWhateverItsTime) {
  std::string user = New_User();
  std::string dir = User_Dir(user);
  Write(dir + "/grivelog", Join({SYNC, "1\n", COUNT_END}));
  Write(dir + "/grivelog.1", Join({SYNC, "5\n", COUNT_END, File("a")}));
  // By time grivelog.1 is newer by more than a day and would give {5, 5, true}; the log without a
  // number must win.
  Touch(dir + "/grivelog", -300);
  Touch(dir + "/grivelog.1", 86400);
  EXPECT_EQ(Progress(user), (T_RESULT_{2, 1, true}));
}

TEST(Check_File_Number, ALogNameWithALineFeedNamesNoOtherLog) {
  std::string user = New_User();
  std::string dir = User_Dir(user);
  Write(dir + "/grivelog", Join({SYNC, "1\n", COUNT_END, FINISHED}));
  Write(dir + "/grivelog\nx", Join({SYNC, "4\n", COUNT_END}));
  Touch(dir + "/grivelog", -100);
  // Neither log was read: grivelog would give {1, 1, false}, the one with the line feed in its
  // name {5, 4, true}.
  EXPECT_EQ(Progress(user), (T_RESULT_{-1, -1, true}));
}

TEST(Check_File_Number, ANewestLogThatIsAFolderHasNoLines) {
  std::string user = New_User();
  Write(User_Dir(user) + "/grivelog", FINISHED);
  // Makes the folder created next the newest entry. The older log must not step in for it, or its
  // "Finished!" would turn the flag false.
  Touch(User_Dir(user) + "/grivelog", -100);
  ASSERT_EQ(mkdir((User_Dir(user) + "/grivelog.d").c_str(), 0755), 0);
  EXPECT_EQ(Progress(user), (T_RESULT_{-1, -1, true}));
}

TEST(Check_File_Number, UserNameReachesTheListingAsOneWord) {
  // Were the name run as part of a shell command, the touch could leave a file x in the working
  // folder, which the stat below looks for.
  std::string user = New_User(" o'brien $(touch x) ;`id`");
  Write(User_Dir(user) + "/grivelog", Join({SYNC, "2\n", COUNT_END, File("a")}));
  EXPECT_EQ(Progress(user), (T_RESULT_{2, 2, true}));
  struct stat st;
  EXPECT_NE(stat("x", &st), 0);
}

// ---- Lines of any length ------------------------------------------------------

TEST(Check_File_Number, AHundredMegabyteLineGivesTheSameCounts) {
  std::string user = New_User();
  {
    std::ofstream out(User_Dir(user) + "/grivelog", std::ios::binary | std::ios::trunc);
    out << SYNC << "3 files ";
    const std::string megabyte(1u << 20, 'x');
    for (int i = 0; i < 100; ++i) out << megabyte;
    out << "\n" << COUNT_END << File("a") << FINISHED;
  }
  // As for the same log with "3 files\n" as its count line.
  EXPECT_EQ(Progress(user), (T_RESULT_{2, 3, false}));
}

// Lines around the kept length and the read block, messages straddling a
// block's end: the result must be that of reading whole lines.
TEST(Check_File_Number, MatchesWholeLineReadingOnMixedLengths) {
  // The fixed seed gives the same logs on each run, so a failing round can be repeated.
  std::mt19937 rng(20240501);
  // Lengths without the line feed. With the prefix, "CountEnd" ends at 29 characters and
  // "Finished!" at 30, and a line head holds 4095.
  const std::vector<size_t> lengths = {0,    1,    20,   28,    29,    30,    4093,  4094,
                                       4095, 4096, 4097, 65535, 65536, 65537, 131073};
  const std::vector<std::string> messages = {"Synchronizing files", "CountEnd", "Finished!",
                                             "sync file"};
  for (int round = 0; round < 40; ++round) {
    std::string log;
    int lines = 5 + (int)(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      std::string line;
      // A number from -100 to 1899 that can serve as a count, a message or file line, or nothing
      // but padding.
      switch (rng() % 3) {
        case 0: line = std::to_string((int)(rng() % 2000) - 100) + " "; break;
        case 1: line = PREFIX + messages[rng() % messages.size()]; break;
        default: break;
      }
      size_t len = lengths[rng() % lengths.size()];
      // Pads but does not shorten: a CountEnd line of 29 characters stays whole when the length
      // drawn is 20. The small letters cannot begin a message at offset 21.
      if (line.size() < len) line += std::string(len - line.size(), (char)('a' + rng() % 26));
      log += line;
      if (i + 1 < lines || rng() % 2 == 0) log += "\n";
    }
    std::string user = New_User(std::to_string(round));
    Write(User_Dir(user) + "/grivelog", log);
    EXPECT_EQ(Progress(user), Whole_Line_Reading(log, -1, -1)) << "round " << round;
  }
}

}  // namespace
