// The progress of a user's sync pass, read from the newest run log.
#ifndef VELLORA_CGI_PROGRESS_H
#define VELLORA_CGI_PROGRESS_H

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

// The same, in line for the common case: a file line, which holds no
// message, so that a log of a million files costs little more than finding
// its line feeds. Every message begins with one of these letters.
inline void Progress_Line_Fast(T_PROGRESS_& pr, T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
  constexpr size_t MESSAGE_OFFSET = 21;
  const char c = line.len > MESSAGE_OFFSET ? line.text[MESSAGE_OFFSET] : '\0';
  if (c == 'S' || c == 'C' || c == 'F' || pr.prev_message != 0) {
    Progress_Line(pr, line, prev);
  } else if (pr.started && pr.counting) {
    pr.remaining = (int)((unsigned)pr.remaining - 1u);
  }
}

// Reads the newest run log in the user's config folder. Once its "CountEnd"
// message has been seen, total is the number of files announced for the pass
// and remaining the files not yet done, the one in progress included; without
// it both keep the caller's values. not_finished is true unless the log holds
// a "Finished!" message, also when there is no log at all or the newest entry
// is no regular file.
//
// 0: the folder is read in the program, so there is no listing command left
// that could fail to start.
int Check_File_Number(const char* user, int& remaining, int& total, bool& not_finished);

#endif
