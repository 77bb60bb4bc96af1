// Shell quoting: whatever bytes a word holds, the quoted word handed to a real
// /bin/sh comes back as exactly those bytes, and the quoter never writes past
// the room it is given.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "line.h"
#include "restart_calls.h"

extern char** environ;

namespace {

const char PRINT_WORD[] = "printf %s ";

// The length Shell_Quote must produce: two quotes around the word, and every
// ' inside it written as the four bytes '\''.
size_t Quoted_Length(const std::string& word) {
  size_t n = word.size() + 2;
  for (char c : word) n += (c == '\'') ? 3 : 0;
  return n;
}

// Runs the line with /bin/sh -c and gives its standard output.
std::string Run_Shell(const char* line) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();
    out.append(buf, (size_t)n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "shell failed (status %d) on: %s\n", status, line);
    abort();
  }
  return out;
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
  Restart_Interrupted_Calls();
  // A C text ends at its first NUL: the word is what comes before it.
  std::string word(reinterpret_cast<const char*>(data), strnlen((const char*)data, size));
  Check_Exact_Room(word);

  T_LINE_ line;
  line.Add(PRINT_WORD).Add_Quoted(word.c_str());
  bool fits = sizeof PRINT_WORD - 1 + Quoted_Length(word) <= PATH_BUF_SIZE - 1;
  if (line.Ok() != fits) abort();
  if (!fits) return 0;
  if (Run_Shell(line.Text()) != word) {
    fprintf(stderr, "the shell changed the word; line: %s\n", line.Text());
    abort();
  }
  return 0;
}
