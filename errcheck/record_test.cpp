// The recording step on its own. The program reaches it only after reading
// a run log inside the user config folder, so a missing folder can only be
// shown here.
#include "record.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "names.h"
#include "paths.h"

namespace {

// The process's root: paths are fixed at their first use, so one root
// serves every test of this program.
const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/vellora-record-XXXXXX";
    std::string made = mkdtemp(tmpl);
    setenv("VELLORA_ROOT", made.c_str(), 1);
    return made;
  }();
  return root;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RecordRunError, MissingUserConfigFolderIsReportedAndNothingMade) {
  const std::string root = Root();
  std::string etc = App_Etc_Dir();
  ASSERT_EQ(root + "/usr/local/Quessel/vellora/etc/", etc);
  for (int kind : {RUN_ERROR_FAILED, RUN_ERROR_DISK_FULL}) {
    testing::internal::CaptureStdout();
    int result = Record_Run_Error("ghost", kind, "/photos/a.jpg");
    fflush(stdout);
    EXPECT_EQ("{ \"success\": false, \"error_code\": 5006 }\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(Exists(etc + "ghost"));
  }
  rmdir(root.c_str());
}

}  // namespace
