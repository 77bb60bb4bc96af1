#include "account_query.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "as_user.h"
#include "clock.h"
#include "line.h"
#include "outside.h"
#include "paths.h"
#include "user_dir.h"

namespace {

// The account status query is asked on every poll of the page: one that
// hangs is ended, its whole process group, and counts as failed.
constexpr int QUERY_TIMEOUT_MS = 10 * 1000;

// The query's output, read as it comes and cut into lines as fgets would
// with a buffer of ACCOUNT_LINE_SIZE: a line ends with its line feed or
// after 4094 characters, a longer one comes in pieces. The reading ends
// after the fifth line, at the end of the output, or at the deadline.
void Read_Account_Lines(int fd, int64_t deadline,
                        char (&lines)[ACCOUNT_LINES][ACCOUNT_LINE_SIZE]) {
  int at = 0;
  size_t len = 0;
  char buf[4096];
  while (at < ACCOUNT_LINES) {
    const int64_t left = deadline - Monotonic_Ms();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, (int)left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && at < ACCOUNT_LINES; ++i) {
      lines[at][len++] = buf[i];
      if (buf[i] == '\n' || len == ACCOUNT_LINE_SIZE - 1) {
        lines[at][len] = '\0';
        ++at;
        len = 0;
      }
    }
  }
  if (at < ACCOUNT_LINES && len > 0) {
    lines[at][len] = '\0';
    ++at;
  }
  // Each line loses its last character, its line feed where it has one.
  for (int i = 0; i < at; ++i) {
    size_t n = strlen(lines[i]);
    if (n > 0) lines[i][n - 1] = '\0';
  }
}

// Runs the engine's account status query in the user config folder and
// reads the first five lines of its output, each without its line feed.
// True when the engine ended with status 0 within its time.
//
// The engine runs as the user, with the user's own rights: the folder and
// whatever stands in it are the user's, and a root engine would read and
// write wherever the user's links point. The child drops to the account
// itself rather than through su, so a status request still starts one
// program for the query. It is started directly, without a shell, and
// inherits nothing of the request's (Start_As_User).
bool Query_Account(const char* user, char (&lines)[ACCOUNT_LINES][ACCOUNT_LINE_SIZE]) {
  T_LINE_ engine;
  engine.Add(App_Bin_Dir()).Add(PROG_GRIVE);
  for (auto& line : lines) line[0] = '\0';
  T_RUN_AS_ as;
  T_USER_DIR_ dir;
  if (!engine.Ok() || !Run_As_For(user, &as) || !dir.Open(user)) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  T_CHILD_IO_ io;
  io.out = out[1];
  io.dir = dir.Fd();
  const char* const argv[] = {engine.Text(), GRIVE_OPT_STATUS, nullptr};
  pid_t pid = Exec_As_User(as, io, argv);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return false;
  }
  const int64_t deadline = Monotonic_Ms() + QUERY_TIMEOUT_MS;
  Read_Account_Lines(out[0], deadline, lines);
  // Output beyond the fifth line is not read: an engine that goes on
  // writing ends on the closed pipe.
  close(out[0]);
  int status = 0;
  int64_t left = deadline - Monotonic_Ms();
  if (Wait_Bounded(pid, left > 0 ? (int)left : 0, &status) != 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A new answer is kept only when it succeeded and ".grive" did not change
// while the engine read it: see account_cache.h.
bool Answer_Account(const char* user, T_ACCOUNT_LINES_& lines) {
  T_AUTH_ID_ before;
  int auth = Open_Auth_File(user, &before);
  if (auth >= 0 && Load_Account_Answer(user, before, time(nullptr), lines)) {
    close(auth);
    return true;
  }
  bool ok = Query_Account(user, lines);
  T_AUTH_ID_ after;
  if (ok && auth >= 0 && Auth_Identity(auth, &after) && Same_Auth(before, after)) {
    Keep_Account_Answer(user, before, time(nullptr), lines);
  }
  if (auth >= 0) close(auth);
  return ok;
}

