// What the log of an ended pass tells of its end: whether a line begins with
// "Finished!", and the first line that begins with "error" (what the
// run-error recorder takes for a failure), cut to a length a page can show.
#ifndef VELLORA_RUNLOG_LAST_RUN_H
#define VELLORA_RUNLOG_LAST_RUN_H

#include <stddef.h>
#include <time.h>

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

#endif
