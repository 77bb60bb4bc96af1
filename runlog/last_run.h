// What the log of an ended pass tells of its end: whether a line begins with
// "Finished!", and the first line that begins with "error" (what the
// run-error recorder takes for a failure), cut to a length a page can show.
#ifndef VELLORA_RUNLOG_LAST_RUN_H
#define VELLORA_RUNLOG_LAST_RUN_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "progress.h"
#include "run_log.h"

// An error line of the engine is shown whole up to this many characters.
constexpr size_t ERROR_TEXT_CHARS = 300;
// Every character in UTF-8 takes at most four bytes.
constexpr size_t ERROR_TEXT_SIZE = 4 * ERROR_TEXT_CHARS + 1;

struct T_LAST_RUN_ {
  bool finished = false;
  bool has_error = false;
  char error[ERROR_TEXT_SIZE] = "";
  // When the pass ended, that is when its log was last written.
  bool has_time = false;
  time_t time = 0;
};

// One line of the log. True once nothing later in the log can change the
// answers.
bool Last_Run_Line(T_LAST_RUN_& last, T_LINE_HEAD_ line);

// Reads the end of the open log of the given size into last: the lines that
// begin in its last LOG_WINDOW bytes, where a pass writes how it ended, so a
// log of any size costs the same.
void Read_Last_Run_End(int fd, off_t size, T_LAST_RUN_& last);

// Reads the listed log of the last ended pass into last, with when it was
// written. When progress is non-null the same log is a pass's that no longer
// runs, and its progress is read too, as much as an idle status shows: one
// reading answers both for a log no longer than the window, and a log of any
// size costs at most about 1 MiB. A log that is not there, no regular file
// or unreadable has no lines: nothing in it is known to have finished.
void Read_Last_Run(const T_RUN_LOGS_& logs, const T_RUN_LOG_ENTRY_& log, T_LAST_RUN_& last,
                   T_PROGRESS_* progress);

#endif
