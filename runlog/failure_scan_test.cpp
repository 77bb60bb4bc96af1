/*
 * Checks that a run log gives the expected outcome, kept line and file name, whatever the sizes of
 * the pieces it arrives in. One table of small logs serves two tests: Scan reads a log whole,
 * Scan_In_Pieces cuts it up, and the fields of the scans they hand back are compared. Other tests
 * build lines that outgrow the scan's buffers. The path tests fill the kept line by hand, save the
 * last, which takes it from a scanned log.
 */
#include "failure_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct T_SCAN_CASE_ {
  const char* name;
  std::string log;
  bool error_seen;
  int kind;           // checked only when an error line was seen
  std::string kept;   // likewise
};

std::unique_ptr<T_RUN_LOG_SCAN_> Scan(const std::string& log) {
  auto scan = std::make_unique<T_RUN_LOG_SCAN_>();
  Scan_Run_Log_Buffer(log.data(), log.size(), scan.get());
  return scan;
}

// Feeds the log in pieces of the given size, as a file read would.
std::unique_ptr<T_RUN_LOG_SCAN_> Scan_In_Pieces(const std::string& log, size_t piece) {
  auto scan = std::make_unique<T_RUN_LOG_SCAN_>();
  Scan_Begin(scan.get());
  for (size_t at = 0; at < log.size(); at += piece) {
    // The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and 3. A true return
    // stops the feeding, since the outcome is then settled.
    if (Scan_Feed(scan.get(), log.data() + at, std::min(piece, log.size() - at))) break;
  }
  // Runs after an early end too, so ending a settled scan must leave its outcome as it is.
  Scan_End(scan.get());
  return scan;
}

// Built from the length, not up to the terminator: the kept "\0error\n" is 7 bytes, yet as a C
// string it would be empty.
std::string Kept(const T_RUN_LOG_SCAN_& scan) {
  return std::string(scan.kept_line, scan.kept_len);
}

// The kinds stand as numbers: -1 is a plain failure, 5 a full disk. A disk-full line before any
// error line ends the scan, so an "error" after it does not count. In the last case the length 17
// stops right after "error\0", which leaves that line without a line feed.
const T_SCAN_CASE_ SCAN_CASES[] = {
    {"empty log", "", false, 0, ""},
    {"no error line", "syncing\n\"./a\" done\n", false, 0, ""},
    {"error line without disk full", "start\nupload \"./a.jpg\"\nerror: 500\nmore\n", true,
     -1, "upload \"./a.jpg\"\n"},
    {"error line first", "error at once\nNo space left on device\n", true, 5, ""},
    {"other letter case or a blank before", "Error x\nERROR\n error\n\terror\n", false, 0, ""},
    {"longer word counts", "a\nerrors: 3\n", true, -1, "a\n"},
    {"disk full before any error line", "a\nwrite: No space left on device\nerror\n", false,
     0, ""},
    {"Failed writing body before any error line", "Failed writing body\nerror\n", false, 0,
     ""},
    {"error line that is also disk full", "a\nerror: No space left on device\n", true, 5,
     "a\n"},
    {"kept line is the one before the first error line",
     "a\nb \"./b\"\nerror 1\nc \"./c\"\nerror 2\nFailed writing body\n", true, 5,
     "b \"./b\"\n"},
    {"disk full after the error lines ends the scan",
     "a\nerror 1\nNo space left on device\nerror 2\n", true, 5, "a\n"},
    {"last line without a line feed", "a\nerror", true, -1, "a\n"},
    {"four letters are no error line", "a\nerro", false, 0, ""},
    {"an empty line is a line", "a\n\nerror\n", true, -1, "\n"},
    {"NUL bytes are ordinary bytes", std::string("a\0b\n\0error\nerror\0\n", 17), true, -1,
     std::string("\0error\n", 7)},
};

TEST(RunLogScan, Rules) {
  for (const T_SCAN_CASE_& c : SCAN_CASES) {
    auto scan = Scan(c.log);
    EXPECT_EQ(c.error_seen, scan->error_seen) << c.name;
    if (c.error_seen) {
      EXPECT_EQ(c.kind, scan->failure_kind) << c.name;
      EXPECT_EQ(c.kept, Kept(*scan)) << c.name;
    }
  }
}

TEST(RunLogScan, SameOutcomeWhateverThePiecesTheLogArrivesIn) {
  for (const T_SCAN_CASE_& c : SCAN_CASES) {
    auto whole = Scan(c.log);
    // 22 is the size of the carry and 23 the length of the longer disk-full text; with 1 the bytes
    // arrive one by one.
    for (size_t piece : {1, 2, 3, 7, 22, 23}) {
      auto parts = Scan_In_Pieces(c.log, piece);
      EXPECT_EQ(whole->error_seen, parts->error_seen) << c.name << " / " << piece;
      EXPECT_EQ(whole->failure_kind, parts->failure_kind) << c.name << " / " << piece;
      EXPECT_EQ(Kept(*whole), Kept(*parts)) << c.name << " / " << piece;
    }
  }
}

TEST(RunLogScan, DiskFullTextFoundAcrossEveryPieceBoundary) {
  const std::string text = "No space left on device";
  // The text starts at byte 8 + prefix, so at 8 to 77. With pieces of 64, the cut at byte 64 falls
  // inside the 23-byte text for starts 42 to 63, which covers its 22 inner places.
  for (size_t prefix = 0; prefix < 70; ++prefix) {
    std::string log = "a\nerror " + std::string(prefix, 'x') + text + "y\n";
    for (size_t piece : {1, 5, 16, 22, 64}) {
      auto scan = Scan_In_Pieces(log, piece);
      EXPECT_EQ(RUN_ERROR_DISK_FULL, scan->failure_kind) << prefix << " / " << piece;
    }
  }
  // A text split by a line feed is in no line.
  auto scan = Scan("a\nerror No space left\n on device\n");
  EXPECT_EQ(RUN_ERROR_FAILED, scan->failure_kind);
}

TEST(RunLogScan, LongLinesKeepTheirFirstBytesOnly) {
  std::string huge = "downloading \"./big\" " + std::string(20 * 1024 * 1024, 'z') + "\n";
  auto scan = Scan_In_Pieces(huge + "error\n", 65536);
  EXPECT_TRUE(scan->error_seen);
  EXPECT_EQ(4095u, scan->kept_len);
  EXPECT_TRUE(scan->kept_cut);
  EXPECT_EQ(huge.substr(0, 4095), Kept(*scan));
  EXPECT_EQ('\0', scan->kept_line[4095]);

  // A long line after the kept one neither replaces nor spills into it,
  // and the text deep inside it is still found.
  std::string log = "short \"./s\"\nerror " + std::string(9 * 1024 * 1024, 'q') +
                    "Failed writing body\n";
  // The text lies 9 MiB into the error line, far past the bytes the scan holds, so it can be found
  // only while the pieces pass.
  scan = Scan_In_Pieces(log, 65536);
  EXPECT_EQ(RUN_ERROR_DISK_FULL, scan->failure_kind);
  EXPECT_EQ("short \"./s\"\n", Kept(*scan));
  EXPECT_FALSE(scan->kept_cut);
}

TEST(RunLogScan, ReadsAnOpenFile) {
  std::string log = "x \"./photos/a.jpg\"\nerror: No space left on device\n";
  FILE* f = fmemopen(&log[0], log.size(), "r");
  ASSERT_NE(nullptr, f);
  // Not initialised here, so Scan_Run_Log must itself set the fields that are checked.
  T_RUN_LOG_SCAN_ scan;
  Scan_Run_Log(f, &scan);
  fclose(f);
  EXPECT_TRUE(scan.error_seen);
  EXPECT_EQ(RUN_ERROR_DISK_FULL, scan.failure_kind);
  EXPECT_STREQ("x \"./photos/a.jpg\"\n", scan.kept_line);
}

// The relative path as the recorder takes it from a kept line.
struct T_PATH_CASE_ {
  std::string kept;
  bool cut;
  bool named;
  std::string path;
};

TEST(RelativePath, SecondPieceWithoutItsFirstCharacter) {
  // Without its empty pieces the line with doubled quotes splits into "get ", "./b" and " now\n",
  // so the second gives "/b". One character is dropped and nothing else is tidied:
  // "../../etc/passwd" becomes "./../etc/passwd".
  const T_PATH_CASE_ cases[] = {
      {"Downloading \"./photos/a.jpg\" 12%\n", false, true, "/photos/a.jpg"},
      // A line that starts with a quote has the name as its first piece.
      {"\"./a.jpg\" failed\n", false, true, "failed\n"},
      // Empty pieces do not count.
      {"get \"\"./b\"\" now\n", false, true, "/b"},
      {"get \"./no closing quote\n", false, true, "/no closing quote\n"},
      {"get \"x\"\n", false, true, ""},
      {"no quotes at all\n", false, false, ""},
      {"\"only one piece\"", false, false, ""},
      {"", false, false, ""},
      {"\"\"\"\"", false, false, ""},
      {"get \"./a\" and \"./b\"\n", false, true, "/a"},
      {"x \"../../etc/passwd\"\n", false, true, "./../etc/passwd"},
      // A name with a NUL byte, or one that runs into the cut end of an
      // overlong line, is not the whole name.
      {std::string("x \"./a\0b\"\n", 10), false, false, ""},
      {"x \"./" + std::string(4088, 'n'), true, false, ""},
      {"x \"./a\" " + std::string(4086, 'n'), true, true, "/a"},
  };
  for (const T_PATH_CASE_& c : cases) {
    T_RUN_LOG_SCAN_ scan;
    // The kept fields are set by hand, so the cut flag is tested apart from the length: the name
    // of 4088 letters would fit in out and is refused for the flag alone.
    Scan_Begin(&scan);
    ASSERT_LT(c.kept.size(), sizeof scan.kept_line);
    memcpy(scan.kept_line, c.kept.data(), c.kept.size());
    scan.kept_line[c.kept.size()] = '\0';
    scan.kept_len = c.kept.size();
    scan.kept_cut = c.cut;
    char out[PATH_BUF_SIZE];
    EXPECT_EQ(c.named, Relative_Path_Of(&scan, out, sizeof out)) << c.kept;
    EXPECT_EQ(c.path, out) << c.kept;
  }
}

TEST(RelativePath, NeverWritesPastItsBuffer) {
  T_RUN_LOG_SCAN_ scan;
  std::string log = "x \"./abcdefgh\"\nerror\n";
  Scan_Run_Log_Buffer(log.data(), log.size(), &scan);
  char out[12];
  memset(out, '#', sizeof out);
  // A capacity of 9 covers out[0] to out[8], so out[9] is the first byte that must stay untouched.
  EXPECT_FALSE(Relative_Path_Of(&scan, out, 9));  // "/abcdefgh" needs 10
  EXPECT_STREQ("", out);
  EXPECT_EQ('#', out[9]);
  EXPECT_TRUE(Relative_Path_Of(&scan, out, 10));
  EXPECT_STREQ("/abcdefgh", out);
}

}  // namespace
