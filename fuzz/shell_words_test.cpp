// The reference reading of command lines against what real shells make of
// them: /bin/sh, and BusyBox's sh (the appliance's) where it is installed.
// Every line the reference reads as words must give the shell the very same
// words, and every line it finds unterminated must be refused by the shell.
// The lines: a table of the rules, the quoted form of hard words and of the
// fuzz target's seeds, and lines drawn at random (fixed seed) from the bytes
// the rules are about.
#include "shell_words.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line.h"

namespace {

using Words = std::vector<std::string>;

struct T_CASE_ {
  const char* line;
  T_SHELL_READ_ read;
  Words words;
};

// Read as a whole command line: the first word is the command's name.
const T_CASE_ RULES[] = {
    {"a b\tc", SHELL_WORDS, {"a", "b", "c"}},
    {"  a   b  ", SHELL_WORDS, {"a", "b"}},
    {"", SHELL_WORDS, {}},
    {"x 'a b' '' \"\"", SHELL_WORDS, {"x", "a b", "", ""}},
    {"x a'b'\"c\"d\\ e", SHELL_WORDS, {"x", "abcd e"}},
    {"x a\\\nb \\\n c", SHELL_WORDS, {"x", "ab", "c"}},
    {"x \"a\\$b\\\\c\\d\\\"e\\`f\"", SHELL_WORDS, {"x", "a$b\\c\\d\"e`f"}},
    {"x 'it'\\''s' '\\'", SHELL_WORDS, {"x", "it's", "\\"}},
    {"x 'a\nb' \"c\nd\" \"e\\\nf\"", SHELL_WORDS, {"x", "a\nb", "c\nd", "ef"}},
    {"x a#b a~ a=b { } ! if", SHELL_WORDS, {"x", "a#b", "a~", "a=b", "{", "}", "!", "if"}},
    {"'if' \\{ 'a=b'x", SHELL_WORDS, {"if", "{", "a=bx"}},
    {"x '$a' \\$b '*' \\* '#' \\# \\~ ';' \\|", SHELL_WORDS,
     {"x", "$a", "$b", "*", "*", "#", "#", "~", ";", "|"}},
    {"x \xc3\xa9 '\x01\x81\xff'", SHELL_WORDS, {"x", "\xc3\xa9", "\x01\x81\xff"}},
    {"x $a", SHELL_NOT_LITERAL, {}},
    {"x a$", SHELL_NOT_LITERAL, {}},
    {"x \"$a\"", SHELL_NOT_LITERAL, {}},
    {"x \"`a`\"", SHELL_NOT_LITERAL, {}},
    {"x `a`", SHELL_NOT_LITERAL, {}},
    {"x a*", SHELL_NOT_LITERAL, {}},
    {"x a?", SHELL_NOT_LITERAL, {}},
    {"x [a]", SHELL_NOT_LITERAL, {}},
    {"x ~", SHELL_NOT_LITERAL, {}},
    {"x #a", SHELL_NOT_LITERAL, {}},
    {"x a;b", SHELL_NOT_LITERAL, {}},
    {"x a|b", SHELL_NOT_LITERAL, {}},
    {"x a&", SHELL_NOT_LITERAL, {}},
    {"x a>b", SHELL_NOT_LITERAL, {}},
    {"x <a", SHELL_NOT_LITERAL, {}},
    {"x (a)", SHELL_NOT_LITERAL, {}},
    {"x a\nb", SHELL_NOT_LITERAL, {}},
    {"x a\\", SHELL_NOT_LITERAL, {}},
    {"a=b x", SHELL_NOT_LITERAL, {}},
    {"if x", SHELL_NOT_LITERAL, {}},
    {"{ x", SHELL_NOT_LITERAL, {}},
    {"! x", SHELL_NOT_LITERAL, {}},
    {"x 'a", SHELL_UNTERMINATED, {}},
    {"x \"a", SHELL_UNTERMINATED, {}},
    {"x \"a\\\"", SHELL_UNTERMINATED, {}},
    {"x a'b\"c", SHELL_UNTERMINATED, {}},
    {"x 'a'\\''", SHELL_UNTERMINATED, {}},
};

TEST(ShellWordsTest, ReadsTheRules) {
  for (const T_CASE_& c : RULES) {
    Words words;
    EXPECT_EQ(Shell_Words(c.line, words), c.read) << "line: " << c.line;
    if (c.read == SHELL_WORDS) {
      EXPECT_EQ(words, c.words) << "line: " << c.line;
    }
  }
}

std::string Quoted(const std::string& word) {
  T_LINE_ line;
  line.Add_Quoted(word.c_str());
  if (!line.Ok()) {
    ADD_FAILURE() << "does not fit a line: " << word.size() << " bytes";
  }
  return line.Text();
}

// Words that test the quoting, quoted as the app quotes them.
std::vector<std::string> Quoted_Hard_Words() {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte += (char)c;
  std::vector<std::string> words = {"", "'", "''", "'\\''", "a'b'c", "\\", "\\'", "\"'\"",
                                    "$(id)`id`;|&<>", "*?[a]~#", "\n\r\t ", every_byte};
  std::vector<std::string> lines;
  for (const std::string& word : words) lines.push_back(Quoted(word));
  // The fuzz target's seeds, each cut at its first NUL as the target cuts it.
  std::string seeds = VELLORA_SOURCE_DIR "/fuzz/corpus/shell_quote";
  DIR* dir = opendir(seeds.c_str());
  if (dir == nullptr) {
    ADD_FAILURE() << "no seeds in " << seeds;
    return lines;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(seeds + "/" + entry->d_name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string word = bytes.str();
    word = word.substr(0, word.find('\0'));
    if (word.size() < 1000) lines.push_back(Quoted(word));
  }
  closedir(dir);
  return lines;
}

// Lines drawn from the bytes the rules are about, a few letters among them.
std::vector<std::string> Random_Lines(size_t count) {
  static const char ALPHABET[] = {'a', 'b', ' ', '\t', '\'', '\'', '"', '"', '\\', '\\',
                                  '\n', '$', '*', '#', '~', '=', ';', '`', '{', '\x01',
                                  '\x81', '\xc3', '\xa9', '%'};
  std::mt19937 random(20240601);
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    size_t length = random() % 12;
    for (size_t j = 0; j < length; ++j) line += ALPHABET[random() % sizeof ALPHABET];
    lines.push_back(line);
  }
  return lines;
}

struct T_SHELL_ {
  const char* name;
  const char* command;  // followed by a script file's path
};

const T_SHELL_ SHELLS[] = {{"/bin/sh", "/bin/sh"}, {"busybox sh", "busybox sh"}};

bool Is_Installed(const T_SHELL_& shell) {
  std::string probe = std::string(shell.command) + " -c true >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

// Runs the script with the shell; gives its standard output and exit status.
int Run_Script(const T_SHELL_& shell, const std::string& script, std::string& out) {
  char path[] = "/tmp/vellora-shell-words-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
    ADD_FAILURE() << "cannot write a script";
    return -1;
  }
  close(fd);
  std::string command = std::string(shell.command) + " " + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  out.clear();
  char buf[4096];
  size_t n;
  while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pipe == nullptr ? -1 : pclose(pipe);
  unlink(path);
  return status;
}

// Each line's words as the shell has them: one script of "set --" per line,
// printing the count and then the words, each ended by a NUL.
std::vector<Words> Shell_Read(const T_SHELL_& shell, const std::vector<std::string>& lines) {
  std::string script;
  for (const std::string& line : lines) {
    script += "set -- " + line + "\nprintf '%s\\0' \"$#\" \"$@\"\n";
  }
  std::string out;
  int status = Run_Script(shell, script, out);
  EXPECT_EQ(status, 0) << shell.name;
  std::vector<Words> read;
  size_t at = 0;
  auto next = [&](std::string& field) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) return false;
    field = out.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string count;
  while (next(count)) {
    Words words(strtoul(count.c_str(), nullptr, 10));
    for (std::string& word : words) {
      if (!next(word)) {
        ADD_FAILURE() << shell.name << ": output cut short";
      }
    }
    read.push_back(words);
  }
  return read;
}

// How the reference reads a line given to "set --".
T_SHELL_READ_ Reference_Read(const std::string& line, Words& words) {
  T_SHELL_READ_ read = Shell_Words("set -- " + line, words);
  if (read == SHELL_WORDS) words.erase(words.begin(), words.begin() + 2);
  return read;
}

std::string Shown(const std::string& line) {
  std::string shown;
  for (unsigned char c : line) {
    char hex[8];
    snprintf(hex, sizeof hex, (c < 0x20 || c >= 0x7f) ? "\\x%02x" : "%c", c);
    shown += hex;
  }
  return shown;
}

TEST(ShellWordsTest, AgreesWithRealShells) {
  std::vector<std::string> lines;
  for (const T_CASE_& c : RULES) lines.push_back(c.line);
  for (const std::string& line : Quoted_Hard_Words()) lines.push_back(line);
  for (const std::string& line : Random_Lines(3000)) lines.push_back(line);

  std::vector<std::string> literal, unterminated;
  std::vector<Words> expected;
  for (const std::string& line : lines) {
    Words words;
    T_SHELL_READ_ read = Reference_Read(line, words);
    if (read == SHELL_WORDS) {
      literal.push_back(line);
      expected.push_back(words);
    } else if (read == SHELL_UNTERMINATED) {
      unterminated.push_back(line);
    }
  }
  // The random lines must reach every reading, or the comparison says little.
  ASSERT_GT(literal.size(), 500u);
  ASSERT_GT(unterminated.size(), 100u);

  int shells = 0;
  for (const T_SHELL_& shell : SHELLS) {
    if (!Is_Installed(shell)) continue;
    ++shells;
    std::vector<Words> read = Shell_Read(shell, literal);
    ASSERT_EQ(read.size(), literal.size()) << shell.name;
    for (size_t i = 0; i < literal.size(); ++i) {
      EXPECT_EQ(read[i], expected[i]) << shell.name << ", line: " << Shown(literal[i]);
    }
    // One shell per line: a refused line ends the script. The first ones do.
    for (size_t i = 0; i < unterminated.size() && i < 60; ++i) {
      std::string out;
      EXPECT_NE(Run_Script(shell, "set -- " + unterminated[i] + "\n", out), 0)
          << shell.name << " took an unterminated line: " << Shown(unterminated[i]);
    }
  }
  EXPECT_GE(shells, 1) << "no shell to compare with";
}

}  // namespace
