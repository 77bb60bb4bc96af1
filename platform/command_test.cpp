/*
 * Runs real shell lines through Execute_Command and asks Get_Share_Avail_Size about real folders.
 * A command's output goes to /dev/null, so it proves itself by its status or by a file it writes.
 * The ShareSpace tests depend on one environment variable: the first clears it before asking, the
 * second removes it when done.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

// The kill lines make the shell signal itself, which gives 128 + 15 = 143 for TERM. A missing
// program still counts as a line that ran, because the shell reports 127.
TEST(Command, StatusIsTheExitCodeOr128PlusSignal) {
  const struct {
    const char* line;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"echo x | grep -q y", 1},
      {"kill -TERM $$", 128 + 15},
      {"kill -KILL $$", 128 + 9},
      {"/nonexistent/program", 127},
  };
  for (const auto& c : cases) {
    int status = -99;
    EXPECT_EQ(Execute_Command(status, "%s", c.line), 0) << c.line;
    EXPECT_EQ(status, c.status) << c.line;
  }
}

TEST(Command, TemplateIsFilledAndAFinishedLineRunsUnchanged) {
  std::string out = Test_Folder("command_template") + "/out";
  int status = -1;
  // vsnprintf turns %%s into %s and %d into 7; the shell's own printf then fills in the x.
  ASSERT_EQ(Execute_Command(status, "printf '%%s|%d' %s > '%s'", 7, "x", out.c_str()), 0);
  EXPECT_EQ(Sandbox::Read_File(out), "x|7");

  // A line built by the caller: its percent signs are no directives.
  std::string line = "printf '%s' '100% %d %n' > '" + out + "'";
  ASSERT_EQ(Execute_Command(status, "%s", line.c_str()), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Sandbox::Read_File(out), "100% %d %n");
}

TEST(Command, OverlongLineIsRefusedAndNotRun) {
  std::string folder = Test_Folder("command_long");
  std::string marker = folder + "/ran";
  std::string head = "touch '" + marker + "'; : ";
  // Pads the line to exactly 4095 characters, the padding being an argument of the no-op ":".
  // touch comes first, so even a shortened line would leave the marker.
  std::string fits = head + std::string(4095 - head.size(), 'x');
  int status = -99;
  EXPECT_EQ(Execute_Command(status, "%s", (fits + "x").c_str()), -1);
  EXPECT_EQ(status, -99);
  EXPECT_FALSE(Sandbox::Exists(marker));

  EXPECT_EQ(Execute_Command(status, "%s", fits.c_str()), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Sandbox::Exists(marker));
}

// The caller's standard output is the CGI reply: the command writes into
// /dev/null, and reads nothing from the caller's standard input.
TEST(Command, OutputNeverReachesTheCaller) {
  std::string folder = Test_Folder("command_output");
  std::string captured = folder + "/captured";
  std::string exit_file = folder + "/read_status";
  int rc = Run_In_Child([&] {
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in[2];
    if (fd < 0 || pipe(in) != 0) return 100;
    dup2(fd, 1);
    dup2(fd, 2);
    // in[1] stays open here, so the empty pipe never reports end of file.
    dup2(in[0], 0);  // a stdin that would block a reader forever
    printf("before|");
    int status = -1;
    // read meets the end of /dev/null and yields 1, which goes to the file; the last echo
    // succeeds, so the line's status is 0.
    std::string line = "echo to-stdout; echo to-stderr >&2; read x; echo $? > '" + exit_file + "'";
    int result = Execute_Command(status, "%s", line.c_str());
    printf("after");
    fflush(stdout);
    return result == 0 && status == 0 ? 0 : 101;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Sandbox::Read_File(captured), "before|after");
  EXPECT_EQ(Sandbox::Read_File(exit_file), "1\n");
}

TEST(ShareSpace, FreeBytesOfTheShareFolder) {
  const Sandbox& root = Test_Root();
  unsetenv("VELLORA_TEST_AVAIL_BYTES");
  int64_t size = -1;
  EXPECT_EQ(Get_Share_Avail_Size("Public", &size), 0);
  struct statvfs vfs;
  ASSERT_EQ(statvfs((root.Volume() + "/Public").c_str(), &vfs), 0);
  int64_t expected = (int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize;
  // Other processes write to the same disk meanwhile.
  EXPECT_GT(size, 0);
  EXPECT_NEAR((double)size, (double)expected, 256.0 * 1024 * 1024);

  for (const char* bad : {"", "Missing", "Public/..", "..", ".", "../Public"}) {
    // Set anew for each name, so a 0 left by the previous one cannot pass.
    size = -1;
    Get_Share_Avail_Size(bad, &size);
    EXPECT_EQ(size, 0) << bad;
  }
}

TEST(ShareSpace, TestSeamAnswersForEveryShare) {
  // 6 GiB, more than 32 bits can hold.
  setenv("VELLORA_TEST_AVAIL_BYTES", "6442450944", 1);
  int64_t size = 0;
  Get_Share_Avail_Size("Public", &size);
  EXPECT_EQ(size, INT64_C(6442450944));
  Get_Share_Avail_Size("Missing", &size);
  EXPECT_EQ(size, INT64_C(6442450944));
  unsetenv("VELLORA_TEST_AVAIL_BYTES");
}

}  // namespace
