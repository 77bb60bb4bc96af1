// Shell quoting: whatever bytes a word holds, the quoted word, read by the
// shell's rules, comes back as exactly those bytes, and the quoter never
// writes past the room it is given. The shell's rules are the reference
// reading in shell_words.cpp, which its test holds to /bin/sh and BusyBox
// sh: starting a real shell per input ran a few hundred inputs a second.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "line.h"
#include "shell_words.h"

namespace {

const char PRINT_WORD[] = "printf %s ";

// The length Shell_Quote must produce: two quotes around the word, and every
// ' inside it written as the four bytes '\''.
size_t Quoted_Length(const std::string& word) {
  size_t n = word.size() + 2;
  for (char c : word) n += (c == '\'') ? 3 : 0;
  return n;
}

void Check_Exact_Room(const std::string& word) {
  size_t want = Quoted_Length(word);
  if (want + 1 > PATH_BUF_SIZE) return;
  // Exactly enough room: fits. One byte less: refused, leaving the empty text.
  // The buffers are heap blocks of that very size so that ASan sees any
  // byte written past them.
  char* out = static_cast<char*>(malloc(want + 1));
  if (Shell_Quote(word.c_str(), out, want + 1) != (int)want) abort();
  if (strlen(out) != want) abort();
  free(out);
  out = static_cast<char*>(malloc(want));
  if (Shell_Quote(word.c_str(), out, want) != -1 || out[0] != '\0') abort();
  free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A C text ends at its first NUL: the word is what comes before it.
  std::string word(reinterpret_cast<const char*>(data), strnlen((const char*)data, size));
  Check_Exact_Room(word);

  T_LINE_ line;
  line.Add(PRINT_WORD).Add_Quoted(word.c_str());
  bool fits = sizeof PRINT_WORD - 1 + Quoted_Length(word) <= PATH_BUF_SIZE - 1;
  if (line.Ok() != fits) abort();
  if (!fits) return 0;
  // The command and its one argument, nothing for the shell to expand.
  std::vector<std::string> words;
  if (Shell_Words(line.Text(), words) != SHELL_WORDS || words.size() != 3 ||
      words[0] != "printf" || words[1] != "%s" || words[2] != word) {
    fprintf(stderr, "the shell would not read the word back; line: %s\n", line.Text());
    abort();
  }
  return 0;
}
