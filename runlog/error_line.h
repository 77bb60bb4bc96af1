// The one rule for an error line of a run log, as the engine begins its
// failures: the line's first five bytes are "error", lower case and at the
// very start; whatever follows is free. The recorder takes a log with such a
// line for a failed run and keeps the line before the first one (it names
// the file under way); the status report and the history show the first one
// itself. Only what they keep differs, never which lines are error lines.
#ifndef VELLORA_RUNLOG_ERROR_LINE_H
#define VELLORA_RUNLOG_ERROR_LINE_H

#include <stddef.h>
#include <string.h>

constexpr char ERROR_LINE_WORD[] = "error";

// text holds the line's first len bytes, its line feed or not.
inline bool Is_Error_Line(const char* text, size_t len) {
  constexpr size_t word_len = sizeof ERROR_LINE_WORD - 1;
  return len >= word_len && memcmp(text, ERROR_LINE_WORD, word_len) == 0;
}

#endif
