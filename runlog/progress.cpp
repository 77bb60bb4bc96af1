// The progress reader follows three messages in the run log that the wrapper
// and the engine write: "Synchronizing files" starts the pass, the line
// before "CountEnd" begins with the number of files, and every line after
// that is one file more under way; "Finished!" ends the pass.
//
// A message stands at a fixed offset, after a 21-character prefix that the
// reader does not interpret, and the count at the start of a line: so only
// the start of a line matters, and run_log.cpp hands over each line as its
// first 4095 bytes, in place. The count is read only when a "CountEnd" line
// comes, from the line before it.
#include "progress.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MESSAGE_OFFSET = 21;
constexpr char MSG_SYNCHRONIZING[] = "Synchronizing files";
constexpr char MSG_COUNT_END[] = "CountEnd";
constexpr char MSG_FINISHED[] = "Finished!";

template <size_t N>
bool Holds(const T_LINE_HEAD_& line, const char (&message)[N]) {
  const size_t len = N - 1;
  return line.len >= MESSAGE_OFFSET + len &&
         memcmp(line.text + MESSAGE_OFFSET, message, len) == 0;
}

// The number at the start of the line as strtoll reads it, taken as a
// signed 32-bit value: its low 32 bits. strtoll stops at a NUL as the line
// does not, so the line head is first made a text of its own.
int Leading_Count(const T_LINE_HEAD_& line) {
  char text[LINE_HEAD_MAX + 1];
  memcpy(text, line.text, line.len);
  text[line.len] = '\0';
  return (int)(uint32_t)(uint64_t)strtoll(text, nullptr, 10);
}

// Counts wrap like the 32-bit registers they were made for instead of
// overflowing: a count line may hold any number.
int Wrapped_Add(int value, int64_t delta) {
  return (int)(uint32_t)((uint64_t)(int64_t)value + (uint64_t)delta);
}

// NO_MESSAGE is 0: the reading loop in progress.h tests for it.
enum { NO_MESSAGE, SYNCHRONIZING, COUNT_END, FINISHED };

// Which message the line holds. Most lines are file lines: one look at the
// message offset settles them.
int Message_Of(const T_LINE_HEAD_& line) {
  if (line.len <= MESSAGE_OFFSET) return NO_MESSAGE;
  switch (line.text[MESSAGE_OFFSET]) {
    case 'S': return Holds(line, MSG_SYNCHRONIZING) ? SYNCHRONIZING : NO_MESSAGE;
    case 'C': return Holds(line, MSG_COUNT_END) ? COUNT_END : NO_MESSAGE;
    case 'F': return Holds(line, MSG_FINISHED) ? FINISHED : NO_MESSAGE;
    default: return NO_MESSAGE;
  }
}

}  // namespace

T_PROGRESS_ Progress_Begin(int remaining, int total) {
  return T_PROGRESS_{remaining, total, true, false, false, NO_MESSAGE};
}

// The line before is always the line last handed to this reading, so what
// it held is remembered rather than looked for again; its text is needed
// only for the count.
void Progress_Line(T_PROGRESS_& pr, T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
  const int message = Message_Of(line);
  if (message == FINISHED) pr.not_finished = false;
  if (message == SYNCHRONIZING) pr.started = true;
  // The line right after "Finished!" is no file of the pass.
  if (pr.started && pr.counting && pr.prev_message != FINISHED) {
    pr.remaining = Wrapped_Add(pr.remaining, -1);
  }
  if (message == COUNT_END) {
    pr.counting = true;
    if (pr.prev_message == SYNCHRONIZING) {
      pr.remaining = 0;
      pr.total = 0;
    } else {
      int count = Leading_Count(prev);
      pr.remaining = Wrapped_Add(count, 1);
      pr.total = count;
    }
  }
  pr.prev_message = message;
}

void Read_Progress_From(int fd, T_PROGRESS_& progress) {
  T_PROGRESS_READING_ reading(progress);
  Read_First_Lines(fd, (uint64_t)PROGRESS_READ_MAX, [&reading](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
    reading.Line(line, prev);
    return false;
  });
  reading.Flush();
}

void Read_Progress_End(int fd, off_t size, T_PROGRESS_& progress) {
  T_PROGRESS_READING_ reading(progress);
  Read_Last_Lines(fd, size, IDLE_PROGRESS_READ_MAX, [&reading](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
    reading.Line(line, prev);
    return false;
  });
  reading.Flush();
}

void Read_Progress(const T_RUN_LOGS_& logs, T_PROGRESS_& progress) {
  struct stat st;
  int fd = Open_Run_Log(logs, logs.newest, &st);
  if (fd < 0) return;
  Read_Progress_From(fd, progress);
  close(fd);
}

void Check_File_Number(const char* user, int& remaining, int& total, bool& not_finished) {
  T_PROGRESS_ pr = Progress_Begin(remaining, total);
  T_RUN_LOGS_ logs;
  List_Run_Logs(user, logs);
  Read_Progress(logs, pr);
  remaining = pr.remaining;
  total = pr.total;
  not_finished = pr.not_finished;
}
