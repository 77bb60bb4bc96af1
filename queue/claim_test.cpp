#include <gtest/gtest.h>
#include <string.h>

#include "turns.h"

namespace {

// What a wrapper writes is what a reader takes back, and its W and R lines
// are of one length, so that a rewrite in place never leaves a tail.
TEST(Claim, WrittenLinesReadBackAtOneLength) {
  T_CLAIM_LINE_ claim;
  claim.kind = CLAIM_WAIT;
  claim.pid = 4321;
  claim.start = 17;
  claim.since = 123456;
  char wait[CLAIM_MAX + 1];
  int wait_len = Format_Claim(claim, wait);
  EXPECT_STREQ(wait, "W 4321 17 00000000000000123456\n");
  claim.kind = CLAIM_RUN;
  claim.since = 18446744073709551615ULL;
  char run[CLAIM_MAX + 1];
  EXPECT_EQ(Format_Claim(claim, run), wait_len);

  T_CLAIM_LINE_ back;
  ASSERT_TRUE(Parse_Claim(run, &back));
  EXPECT_EQ(back.kind, CLAIM_RUN);
  EXPECT_EQ(back.pid, 4321);
  EXPECT_EQ(back.start, 17u);
  EXPECT_EQ(back.since, 18446744073709551615ULL);
}

// A line is a claim only when it is whole; the fixed width is the writer's
// habit, not the reader's rule.
TEST(Claim, OnlyWholeLinesAreClaims) {
  const struct {
    const char* text;
    bool claim;
  } cases[] = {
      {"W 1 2 3\n", true},
      {"R 99 0 00000000000000000000\n", true},
      {"W 1 2 3", false},        // cut before its end
      {"W 1 2 3\nX", true},      // what follows the line is not read
      {"W 1 2 3 \n", false},     // a blank before the end
      {"X 1 2 3\n", false},      // no such kind
      {"W 0 2 3\n", false},      // no process
      {"W -5 2 3\n", false},
      {"W 1 2\n", false},        // a field short
      {"", false},
      {"W one 2 3\n", false},
  };
  for (const auto& c : cases) {
    T_CLAIM_LINE_ claim;
    EXPECT_EQ(Parse_Claim(c.text, &claim), c.claim) << c.text;
  }
}

}  // namespace
