// The run-log unit tests' sandbox root: every test process gets its own. The
// paths beneath it are fixed on first use, so it is set before anything reads
// it, by a global test environment that each test program registers once.
#ifndef VELLORA_RUNLOG_TEST_ROOT_H
#define VELLORA_RUNLOG_TEST_ROOT_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

class Root_Env : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vellora-runlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("VELLORA_ROOT", root.c_str(), 1);
    ASSERT_EQ(system(("mkdir -p '" + root + "/usr/local/Quessel/vellora/etc'").c_str()), 0);
  }
  void TearDown() override {
    if (!root.empty()) (void)!system(("rm -rf '" + root + "'").c_str());
  }
  static inline std::string root;
};

#endif
