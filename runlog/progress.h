// The progress of a user's sync pass, read from the newest run log.
#ifndef VELLORA_RUNLOG_PROGRESS_H
#define VELLORA_RUNLOG_PROGRESS_H

#include <stdint.h>

#include "run_log.h"

// The reading of one log: the caller's counts, changed as the lines come.
struct T_PROGRESS_ {
  int remaining;
  int total;
  bool not_finished;
  bool started;   // a "Synchronizing files" line was read
  bool counting;  // a "CountEnd" line was read
  int prev_message;  // which message the line before held, if any
};

// Starts a reading with the caller's counts; the pass is not finished until
// a "Finished!" message says so.
T_PROGRESS_ Progress_Begin(int remaining, int total);
// One line of the log, with the line before it.
void Progress_Line(T_PROGRESS_& progress, T_LINE_HEAD_ line, T_LINE_HEAD_ prev);

// A reading in the reading loop: the same rules, with the common case in
// line. A file line holds no message and, after a line that held none,
// only lowers the remaining count: such lines are counted in a register and
// taken off at the next message line, or at the end. So a log of a million
// files costs little more than finding its line feeds. Every message begins
// with one of the letters tested.
struct T_PROGRESS_READING_ {
  T_PROGRESS_& progress;
  uint32_t plain = 0;  // file lines not yet taken off

  explicit T_PROGRESS_READING_(T_PROGRESS_& pr) : progress(pr) {}
  void Line(T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
    constexpr size_t MESSAGE_OFFSET = 21;
    const char c = line.len > MESSAGE_OFFSET ? line.text[MESSAGE_OFFSET] : '\0';
    if (c != 'S' && c != 'C' && c != 'F' && (plain > 0 || progress.prev_message == 0)) {
      ++plain;
      return;
    }
    Flush();
    Progress_Line(progress, line, prev);
  }
  // Takes the counted file lines off; call it once the log has been read.
  void Flush() {
    if (plain > 0 && progress.started && progress.counting) {
      progress.remaining = (int)((uint32_t)progress.remaining - plain);
    }
    if (plain > 0) progress.prev_message = 0;
    plain = 0;
  }
};
// Reads the open log fd from its start, at most PROGRESS_READ_MAX bytes,
// into progress.
void Read_Progress_From(int fd, T_PROGRESS_& progress);
// The most an idle status request reads of a log for its progress: only
// whether the pass finished is shown, and a pass writes that at its end.
constexpr uint64_t IDLE_PROGRESS_READ_MAX = (uint64_t)896 << 10;
// Reads the last IDLE_PROGRESS_READ_MAX bytes of the open log of the given
// size into progress, from after their first line feed: enough for
// not_finished, not for the counts.
void Read_Progress_End(int fd, off_t size, T_PROGRESS_& progress);
// Reads the newest of the listed logs into progress, when it is a regular
// file that can be opened; otherwise progress stays as it is.
void Read_Progress(const T_RUN_LOGS_& logs, T_PROGRESS_& progress);

// Reads the newest run log in the user's config folder. Once its "CountEnd"
// message has been seen, total is the number of files announced for the pass
// and remaining the files not yet done, the one in progress included; without
// it both keep the caller's values. not_finished is true unless the log holds
// a "Finished!" message, also when there is no log at all or the newest entry
// is no regular file. The folder is read in the program, so no listing
// command can fail to start: there is nothing to answer.
void Check_File_Number(const char* user, int& remaining, int& total, bool& not_finished);

#endif
