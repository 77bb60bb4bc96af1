// The progress reader follows three messages in the run log that the wrapper
// and the engine write: "Synchronizing files" starts the pass, the line
// before "CountEnd" begins with the number of files, and every line after
// that is one file more under way; "Finished!" ends the pass.
//
// A message stands at a fixed offset, after a 21-character prefix that the
// reader does not interpret, and the count at the start of a line. So only
// the start of a line matters, and a line can be of any length: the log is
// read in blocks and each line is kept only up to its first 4095 characters,
// for the line itself and the one before it. Memory stays the same for a
// log of short lines and for one holding a single line of 100 MB.
#include "progress.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line.h"
#include "names.h"
#include "paths.h"

namespace {

constexpr size_t MESSAGE_OFFSET = 21;
constexpr char MSG_SYNCHRONIZING[] = "Synchronizing files";
constexpr char MSG_COUNT_END[] = "CountEnd";
constexpr char MSG_FINISHED[] = "Finished!";

// The start of one log line: its first 4095 characters, then a terminator
// so that the count can be read with strtoll.
struct T_LINE_START_ {
  char text[PATH_BUF_SIZE];
  size_t kept;
};

template <size_t N>
bool Holds(const T_LINE_START_& line, const char (&message)[N]) {
  const size_t len = N - 1;
  return line.kept >= MESSAGE_OFFSET + len &&
         memcmp(line.text + MESSAGE_OFFSET, message, len) == 0;
}

// The number at the start of the line, as strtoll reads it, taken as a
// signed 32-bit value: its low 32 bits.
int Leading_Count(const T_LINE_START_& line) {
  return (int)(uint32_t)(uint64_t)strtoll(line.text, nullptr, 10);
}

// Counts wrap like the 32-bit registers they were made for instead of
// overflowing: a count line may hold any number.
int Wrapped_Add(int value, int64_t delta) {
  return (int)(uint32_t)((uint64_t)(int64_t)value + (uint64_t)delta);
}

struct T_PROGRESS_ {
  int& remaining;
  int& total;
  bool& not_finished;
  bool started;
  bool counting;
};

// One whole line L, with P the line before it.
void Take_Line(T_PROGRESS_& pr, const T_LINE_START_& line, const T_LINE_START_& prev) {
  if (Holds(line, MSG_FINISHED)) pr.not_finished = false;
  if (Holds(line, MSG_SYNCHRONIZING)) pr.started = true;
  // The line right after "Finished!" is no file of the pass.
  if (pr.started && pr.counting && !Holds(prev, MSG_FINISHED)) {
    pr.remaining = Wrapped_Add(pr.remaining, -1);
  }
  if (Holds(line, MSG_COUNT_END)) {
    pr.counting = true;
    if (Holds(prev, MSG_SYNCHRONIZING)) {
      pr.remaining = 0;
      pr.total = 0;
    } else {
      int count = Leading_Count(prev);
      pr.remaining = Wrapped_Add(count, 1);
      pr.total = count;
    }
  }
}

void Keep(T_LINE_START_& line, const char* bytes, size_t n) {
  size_t room = sizeof line.text - 1 - line.kept;
  if (n > room) n = room;
  memcpy(line.text + line.kept, bytes, n);
  line.kept += n;
  line.text[line.kept] = '\0';
}

// Reads the log to the end it has now; a last line without its newline
// counts as a line.
void Read_Log(int fd, T_PROGRESS_& pr) {
  T_LINE_START_ starts[2];
  T_LINE_START_* prev = &starts[0];
  T_LINE_START_* line = &starts[1];
  prev->kept = 0;
  prev->text[0] = '\0';
  line->kept = 0;
  line->text[0] = '\0';
  bool in_line = false;

  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* p = block;
    const char* end = block + got;
    while (p < end) {
      const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
      const char* stop = nl != nullptr ? nl + 1 : end;
      if (line->kept < sizeof line->text - 1) Keep(*line, p, (size_t)(stop - p));
      in_line = true;
      p = stop;
      if (nl != nullptr) {
        Take_Line(pr, *line, *prev);
        T_LINE_START_* done = line;
        line = prev;
        prev = done;
        line->kept = 0;
        line->text[0] = '\0';
        in_line = false;
      }
    }
  }
  if (in_line) Take_Line(pr, *line, *prev);
}

// The newest entry of the folder whose name begins with "grivelog", as ls -t
// orders them. ls runs inside the folder so that it prints the bare name, and
// with -q so that a name holding a line feed (or another unprintable byte)
// comes out altered and names no file, rather than splitting into a name
// that may be another log. log stays empty when there is no usable name.
// -1 when the listing cannot be started.
int Newest_Run_Log(const T_LINE_& folder, T_LINE_& log) {
  log.Clear();
  T_LINE_ command;
  command.Add("cd ").Add_Quoted(folder.Text()).Add(" 2>/dev/null && ls -1tdq -- ")
      .Add(RUN_LOG_PREFIX).Add("* 2>/dev/null | head -1");
  if (!folder.Ok() || !command.Ok()) return 0;

  FILE* listing = popen(command.Text(), "r");
  if (listing == nullptr) return -1;
  char name[PATH_BUF_SIZE];
  if (fgets(name, sizeof name, listing) != nullptr) {
    size_t len = strlen(name);
    // A name without its line feed was too long to be read whole: using a
    // shortened name would read some other file.
    if (len > 1 && name[len - 1] == '\n') {
      name[len - 1] = '\0';
      log.Add(folder.Text()).Add("/").Add(name);
    }
  }
  pclose(listing);
  if (!log.Ok()) log.Clear();
  return 0;
}

}  // namespace

int Check_File_Number(const char* user, int& remaining, int& total, bool& not_finished) {
  not_finished = true;
  T_LINE_ folder;
  folder.Add(App_Etc_Dir()).Add(user);
  T_LINE_ log;
  if (Newest_Run_Log(folder, log) < 0) {
    remaining = 0;
    total = 0;
    return -1;
  }
  if (log.Length() == 0) return 0;
  // The config folder is writable by every account: a FIFO in place of the
  // newest log would hold an open without O_NONBLOCK, and the request with
  // it, until someone writes. Only a regular file is a log.
  int fd = open(log.Text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  T_PROGRESS_ pr = {remaining, total, not_finished, false, false};
  Read_Log(fd, pr);
  close(fd);
  return 0;
}
