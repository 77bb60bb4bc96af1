#include "run_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_root.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Root_Env);

void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

struct T_SEEN_ {
  std::string line;
  std::string prev;
  bool operator==(const T_SEEN_& o) const { return line == o.line && prev == o.prev; }
};

std::vector<T_SEEN_> Read_All(const std::string& path, size_t stop_after = 0) {
  std::vector<T_SEEN_> seen;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Read_Lines(fd, [&](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
    seen.push_back({std::string(line.text, line.len), std::string(prev.text, prev.len)});
    return stop_after != 0 && seen.size() == stop_after;
  });
  close(fd);
  return seen;
}

// What the reader must hand over: each line's first 4095 bytes without its
// line feed, and the same of the line before.
std::vector<T_SEEN_> Expected(const std::vector<std::string>& lines) {
  std::vector<T_SEEN_> out;
  std::string prev;
  for (const std::string& l : lines) {
    std::string head = l.substr(0, LINE_HEAD_MAX);
    out.push_back({head, prev});
    prev = head;
  }
  return out;
}

// Lengths around the kept head, the search window and the read block, so
// that lines end on, just before and just after every boundary, and lines
// of several blocks lie between short ones.
TEST(Read_Lines, HandsOverEveryLineHeadWithTheLineBefore) {
  const std::vector<size_t> lengths = {0,     1,     62,     63,     64,     65,     4094,
                                       4095,  4096,  4097,   131071, 131072, 131073, 135166,
                                       135167, 135168, 300000};
  std::mt19937 rng(17);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> lines;
    std::string file;
    const int count = 3 + (int)(rng() % 30);
    for (int i = 0; i < count; ++i) {
      std::string l(lengths[rng() % lengths.size()], 'a');
      for (size_t at = 0; at < l.size(); at += 1 + rng() % 997) l[at] = (char)('b' + rng() % 20);
      if (rng() % 7 == 0 && !l.empty()) l[0] = '\0';
      lines.push_back(l);
      file += l;
      // The last line may lack its line feed and still is a line.
      if (i + 1 < count || rng() % 2 == 0) file += "\n";
    }
    const std::string path = Root_Env::root + "/lines" + std::to_string(round);
    Write(path, file);
    EXPECT_EQ(Read_All(path), Expected(lines)) << "round " << round;
  }
}

TEST(Read_Lines, StopsWhenAskedAndHandsOverNothingForAnEmptyFile) {
  const std::string path = Root_Env::root + "/stop";
  Write(path, "a\nb\nc\n");
  EXPECT_EQ(Read_All(path, 2), Expected({"a", "b"}));
  Write(path, "");
  EXPECT_TRUE(Read_All(path).empty());
  Write(path, "\n");
  EXPECT_EQ(Read_All(path), Expected({""}));
}

// ---- Windows at either end ---------------------------------------------------------

// The lines of a text as the reader hands them over: split at line feeds, a
// last piece without one is a line too.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> Window_Lines(const std::string& path, bool last, uint64_t cap) {
  std::vector<std::string> seen;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  struct stat st;
  fstat(fd, &st);
  auto keep = [&](T_LINE_HEAD_ line, T_LINE_HEAD_) {
    seen.emplace_back(line.text, line.len);
    return false;
  };
  if (last) {
    Read_Last_Lines(fd, st.st_size, cap, keep);
  } else {
    Read_First_Lines(fd, cap, keep);
  }
  close(fd);
  return seen;
}

// The first cap bytes, a line cut there included; the last cap bytes from
// after their first line feed, unless they are the whole file. Windows end
// on, before and after line feeds and read blocks.
TEST(Read_Lines, WindowsAtEitherEndOfALog) {
  const std::string small = Root_Env::root + "/small";
  Write(small, "");
  EXPECT_EQ(Window_Lines(small, true, 64), std::vector<std::string>{});
  Write(small, "ab\ncd\nef\n");
  using V = std::vector<std::string>;
  EXPECT_EQ(Window_Lines(small, true, 9), (V{"ab", "cd", "ef"}));
  EXPECT_EQ(Window_Lines(small, true, 100), (V{"ab", "cd", "ef"}));
  EXPECT_EQ(Window_Lines(small, true, 8), (V{"cd", "ef"}));
  EXPECT_EQ(Window_Lines(small, true, 7), (V{"cd", "ef"}));
  EXPECT_EQ(Window_Lines(small, true, 6), (V{"ef"}));
  EXPECT_EQ(Window_Lines(small, true, 2), (V{}));
  EXPECT_EQ(Window_Lines(small, false, 4), (V{"ab", "c"}));
  EXPECT_EQ(Window_Lines(small, false, 3), (V{"ab"}));

  std::string big;
  std::mt19937 rng(5);
  while (big.size() < 400000) big += std::string(rng() % 3000, 'x') + "\n";
  const std::string path = Root_Env::root + "/big";
  Write(path, big);
  for (uint64_t cap : {65536, 131071, 131072, 131073, 262144, 399999}) {
    EXPECT_EQ(Window_Lines(path, false, cap), Split(big.substr(0, cap))) << cap;
    std::string tail = big.substr(big.size() - cap);
    EXPECT_EQ(Window_Lines(path, true, cap), Split(tail.substr(tail.find('\n') + 1))) << cap;
  }
}

// A part of a log from any byte on: the lines that begin there or later. A
// line cut by the start is passed by, one that begins right at it is not;
// a line cut by the limit is handed over.
TEST(Read_Lines, FromAByteOnHandsOverTheLinesThatBeginThere) {
  const std::string path = Root_Env::root + "/from";
  Write(path, "ab\ncd\nef\n");
  using V = std::vector<std::string>;
  const struct {
    off_t start;
    uint64_t limit;
    V lines;
  } cases[] = {
      {0, 100, {"ab", "cd", "ef"}}, {1, 100, {"cd", "ef"}}, {2, 100, {"cd", "ef"}},
      {3, 100, {"cd", "ef"}},       {4, 100, {"ef"}},       {9, 100, {}},
      {3, 2, {"cd"}},               {3, 1, {"c"}},          {0, 4, {"ab", "c"}},
  };
  for (const auto& c : cases) {
    V seen;
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Read_Lines_From(fd, c.start, c.limit, [&](T_LINE_HEAD_ line, T_LINE_HEAD_) {
      seen.emplace_back(line.text, line.len);
      return false;
    });
    close(fd);
    EXPECT_EQ(seen, c.lines) << "from " << c.start << ", at most " << c.limit;
  }
}

// The log action's text is the window the lines are read from: the same
// bytes, whole, line feeds and all.
TEST(Read_Lines, LastTextIsTheLastLinesWindowWhole) {
  std::string big;
  std::mt19937 rng(9);
  while (big.size() < 300000) big += std::string(rng() % 3000, 'y') + "\n";
  big += "no line feed";
  const std::string path = Root_Env::root + "/text";
  Write(path, big);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string text;
  for (uint64_t cap : {(uint64_t)1, (uint64_t)20, (uint64_t)65536, (uint64_t)131073,
                       (uint64_t)big.size(), (uint64_t)big.size() + 1}) {
    Read_Last_Text(fd, (off_t)big.size(), cap, text);
    std::string tail = big.substr(big.size() - std::min<uint64_t>(cap, big.size()));
    if (cap < big.size()) {
      const size_t nl = tail.find('\n');
      tail = nl == std::string::npos ? "" : tail.substr(nl + 1);
    }
    EXPECT_EQ(text, tail) << cap;
    EXPECT_EQ(Split(text), Window_Lines(path, true, cap)) << cap;
  }
  close(fd);
}

// ---- The listing ---------------------------------------------------------------

void Set_Time(const std::string& path, time_t sec, long nsec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = sec;
  times[0].tv_nsec = times[1].tv_nsec = nsec;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct T_ENTRY_ {
  std::string name;
  char kind;  // 'f' file, 'd' folder, 'p' FIFO, 'l' link to a file
  time_t sec;
  long nsec;
};

struct T_LISTING_CASE_ {
  const char* what;
  std::vector<T_ENTRY_> entries;
  std::string newest;  // "" for none
  std::string second;
  bool newest_opens;
};

TEST(List_Run_Logs, OrdersAsLsTAndOpensOnlyRegularFiles) {
  const std::vector<T_LISTING_CASE_> cases = {
      {"none", {{"other", 'f', 300, 0}, {"Grivelog", 'f', 300, 0}}, "", "", false},
      {"by time", {{"grivelog.x", 'f', 100, 0}, {"grivelog.y", 'f', 300, 0}, {"grivelog.z", 'f', 200, 0}},
       "grivelog.y", "grivelog.z", true},
      // The clock set back: the wrapper's names, not their times, tell
      // which pass came last; another name keeps the place its time gives.
      {"the wrapper's order",
       {{"grivelog", 'f', 100, 0}, {"grivelog.1", 'f', 300, 0}, {"grivelog.2", 'f', 200, 0}},
       "grivelog", "grivelog.1", true},
      {"the wrapper's order among others",
       {{"grivelog", 'f', 100, 0}, {"grivelog.old", 'f', 250, 0}, {"grivelog.1", 'f', 300, 0}},
       "grivelog", "grivelog.old", true},
      {"nanoseconds count", {{"grivelog.a", 'f', 100, 5}, {"grivelog.b", 'f', 100, 6}},
       "grivelog.b", "grivelog.a", true},
      {"equal times by name", {{"grivelog.b", 'f', 100, 0}, {"grivelog.a", 'f', 100, 0}},
       "grivelog.a", "grivelog.b", true},
      {"a folder", {{"grivelog.d", 'd', 300, 0}, {"grivelog", 'f', 100, 0}}, "grivelog.d",
       "grivelog", false},
      {"a FIFO", {{"grivelog", 'p', 300, 0}, {"grivelog.1", 'f', 100, 0}}, "grivelog",
       "grivelog.1", false},
      {"a link, by its own time", {{"grivelog", 'l', 300, 0}, {"grivelog.1", 'f', 100, 0}},
       "grivelog", "grivelog.1", false},
      {"a line feed in the name", {{"grivelog\nx", 'f', 300, 0}, {"grivelog", 'f', 100, 0}},
       "grivelog\nx", "grivelog", false},
  };
  int n = 0;
  for (const T_LISTING_CASE_& c : cases) {
    const std::string user = "list" + std::to_string(++n);
    const std::string dir = Root_Env::root + "/usr/local/Quessel/vellora/etc/" + user;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const T_ENTRY_& e : c.entries) {
      const std::string path = dir + "/" + e.name;
      switch (e.kind) {
        case 'f': Write(path, "x\n"); break;
        case 'd': ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
        case 'p': ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        case 'l': ASSERT_EQ(symlink("grivelog.1", path.c_str()), 0); break;
      }
      Set_Time(path, e.sec, e.nsec);
    }
    T_RUN_LOGS_ logs;
    List_Run_Logs(user.c_str(), logs);
    EXPECT_EQ(logs.newest.there ? logs.newest.name : "", c.newest) << c.what;
    EXPECT_EQ(logs.second.there ? logs.second.name : "", c.second) << c.what;
    struct stat st;
    int fd = Open_Run_Log(logs, logs.newest, &st);
    EXPECT_EQ(fd >= 0, c.newest_opens) << c.what;
    if (fd >= 0) close(fd);
  }
  T_RUN_LOGS_ none;
  List_Run_Logs("no-such-user", none);
  EXPECT_FALSE(none.newest.there);
}

}  // namespace
