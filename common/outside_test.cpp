/*
 * Only the exact mode words yield flags; another case, a stray blank, a longer word, empty text
 * and null all yield empty text.
 */
#include "outside.h"

#include <gtest/gtest.h>

TEST(ModeFlagWords, WholeCaseSensitiveMatch) {
  struct {
    const char* mode;
    const char* words;
  } cases[] = {
      {"upload", " -U"}, {"download", " -D"}, {"sync", " -U -D"}, {"Upload", ""},
      {"sync ", ""},     {" sync", ""},       {"", ""},           {"SYNC", ""},
      {"uploadx", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.words, Mode_Flag_Words(c.mode)) << c.mode;
  EXPECT_STREQ("", Mode_Flag_Words(nullptr));
}
