#include "last_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "error_line.h"
#include "failure_scan.h"
#include "test_root.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Root_Env);

// The recorder and the report take the same lines for error lines: what
// one records as a failed run, the other shows.
TEST(Is_Error_Line, TheRecorderAndTheReportAgree) {
  const struct {
    const char* line;
    bool error;
  } cases[] = {
      {"error", true},         {"error: no route to host", true}, {"errors 3", true},
      {"Error: x", false},     {"ERROR", false},                  {" error", false},
      {"erro", false},         {"", false},                       {"an error", false},
  };
  for (const auto& c : cases) {
    const std::string line = c.line;
    EXPECT_EQ(Is_Error_Line(line.data(), line.size()), c.error) << c.line;
    T_LAST_RUN_ last;
    Last_Run_Line(last, T_LINE_HEAD_{line.data(), line.size()});
    EXPECT_EQ(last.has_error, c.error) << c.line;
    auto scan = std::make_unique<T_RUN_LOG_SCAN_>();
    const std::string log = line + "\n";
    Scan_Run_Log_Buffer(log.data(), log.size(), scan.get());
    EXPECT_EQ(scan->error_seen, c.error) << c.line;
  }
}

// The last pass's end is the lines that begin in the log's last LOG_WINDOW
// bytes: one that begins right at the window's first byte is read, one that
// begins a byte earlier is cut and is not.
TEST(Read_Last_Run_End, ReadsTheLinesThatBeginInTheWindow) {
  const std::string head = "started\n" + std::string(5000, 'h') + "\n";
  const std::string path = Root_Env::root + "/end";
  for (size_t before : {0, 1}) {
    const std::string end = "Finished!\nerror: disk\n";
    const std::string log = head + end + std::string(LOG_WINDOW + before - end.size() - 1, 't') + "\n";
    // The window begins before bytes past the "Finished!" line's start.
    ASSERT_EQ(log.size() - LOG_WINDOW, head.size() + before);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << log; }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    T_LAST_RUN_ last;
    Read_Last_Run_End(fd, (off_t)log.size(), last);
    close(fd);
    EXPECT_EQ(last.finished, before == 0) << before;
    EXPECT_TRUE(last.has_error) << before;
    EXPECT_STREQ(last.error, "error: disk");
  }
}

}  // namespace
