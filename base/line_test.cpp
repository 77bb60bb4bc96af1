/*
 * Checks quoting by running real shell commands and reading back their output, and checks the
 * buffer limits at the exact byte where they begin to refuse.
 */
#include "line.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

// Runs `printf %s <word>` through a real /bin/sh and gives what it printed.
std::string Through_Shell(const std::string& value) {
  T_LINE_ line;
  // The value is an argument and the format stays %s, so a percent sign or backslash in it prints
  // as it stands.
  line.Add("printf %s ").Add_Quoted(value.c_str());
  EXPECT_TRUE(line.Ok());
  FILE* p = popen(line.Text(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // An unbalanced quote would make the shell exit with an error, which shows here even if the
  // output looked right.
  EXPECT_EQ(0, pclose(p));
  return out;
}

TEST(ShellQuote, HostileValuesReachTheShellAsOneLiteralWord) {
  const char* values[] = {
      "",           "plain",        "two words",   "it's",     "'",     "''",
      "\"dq\"",     "$(touch x)",   "`touch x`",   "a;b",      "a|b",   "a&b",
      "line\nnext", "%s%n%d",       "\\",          "$HOME",    "-rf",   "*",
      "~root",      "a\tb",         "{a,b}",       "!x",       "\xff\xfe bad utf8",
  };
  for (const char* v : values) {
    EXPECT_EQ(v, Through_Shell(v)) << "value: " << v;
  }
}

TEST(ShellQuote, SingleWordEvenWithBlanks) {
  T_LINE_ line;
  // $# counts the words the shell saw: 1 when quoted, where a bare a b c would give 3.
  line.Add("set -- ").Add_Quoted("a b  c").Add("; printf %s $#");
  FILE* p = popen(line.Text(), "r");
  char buf[16] = {0};
  ASSERT_NE(nullptr, fgets(buf, sizeof buf, p));
  pclose(p);
  EXPECT_STREQ("1", buf);
}

TEST(Line, RefusesToTruncate) {
  T_LINE_ line;
  std::string part(4000, 'a');
  line.Add(part.c_str());
  EXPECT_TRUE(line.Ok());
  // 4000 and 95 fill the line to its 4095 characters, so the next single one must overflow.
  line.Add(std::string(95, 'b').c_str());
  EXPECT_TRUE(line.Ok());
  EXPECT_EQ(4095u, line.Length());
  line.Add("c");
  EXPECT_FALSE(line.Ok());
  // Once overflowed, it stays so.
  line.Add("");
  EXPECT_FALSE(line.Ok());
}

TEST(Line, QuotedValueThatDoesNotFitOverflows) {
  T_LINE_ line;
  line.Add(std::string(4090, 'a').c_str());
  line.Add_Quoted("abcd");  // needs 6 characters, 5 are left
  EXPECT_FALSE(line.Ok());
}

TEST(ShellQuote, ReportsShortBuffer) {
  char out[6];
  EXPECT_EQ(5, Shell_Quote("abc", out, sizeof out + 0));
  EXPECT_STREQ("'abc'", out);
  // One letter more makes 6 quoted characters, which leaves no byte for the terminator.
  EXPECT_EQ(-1, Shell_Quote("abcd", out, sizeof out));
  EXPECT_STREQ("", out);
}

}  // namespace
