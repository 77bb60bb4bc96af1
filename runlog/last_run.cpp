#include "last_run.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_line.h"

namespace {

constexpr char FINISHED_LINE[] = "Finished!";

template <size_t N>
bool Begins_With(const T_LINE_HEAD_& line, const char (&word)[N]) {
  return line.len >= N - 1 && memcmp(line.text, word, N - 1) == 0;
}

// The length of the character at p, as the JSON writers will read it: a
// well-formed UTF-8 sequence is one character, any other byte is one of its
// own. So a cut between two of them never splits a character.
size_t Char_Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  const size_t n = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c <= 0xF4 ? 4 : 1;
  if (n > left) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The first 300 characters of the line, up to a NUL, which would end the
// text anyway.
void Keep_Error_Text(T_LAST_RUN_& last, const T_LINE_HEAD_& line) {
  const unsigned char* p = (const unsigned char*)line.text;
  size_t at = 0;
  for (size_t chars = 0; chars < ERROR_TEXT_CHARS && at < line.len && p[at] != 0; ++chars) {
    at += Char_Length(p + at, line.len - at);
  }
  memcpy(last.error, line.text, at);
  last.error[at] = '\0';
  last.has_error = true;
}

}  // namespace

bool Last_Run_Line(T_LAST_RUN_& last, T_LINE_HEAD_ line) {
  if (!last.finished && Begins_With(line, FINISHED_LINE)) last.finished = true;
  if (!last.has_error && Is_Error_Line(line.text, line.len)) Keep_Error_Text(last, line);
  return last.finished && last.has_error;
}

// The lines that begin in the window, a line that begins right at its first
// byte included. (Read_Last_Lines, which the history reads a pass's end
// with, passes that one line by: it starts after the window's first line
// feed. The two differ by that line only.)
void Read_Last_Run_End(int fd, off_t size, T_LAST_RUN_& last) {
  Read_Lines_From(fd, Last_Bytes_From(size, LOG_WINDOW), LOG_WINDOW,
                  [&last](T_LINE_HEAD_ line, T_LINE_HEAD_) { return Last_Run_Line(last, line); });
}

void Read_Last_Run(const T_RUN_LOGS_& logs, const T_RUN_LOG_ENTRY_& log, T_LAST_RUN_& last,
                   T_PROGRESS_* progress) {
  struct stat st;
  int fd = Open_Run_Log(logs, log, &st);
  if (fd < 0) {
    // A log that cannot be read still tells when it was written.
    if (log.there && log.regular) {
      last.has_time = true;
      last.time = log.mtime.tv_sec;
    }
    return;
  }
  last.has_time = true;
  last.time = st.st_mtim.tv_sec;
  if (progress == nullptr) {
    Read_Last_Run_End(fd, st.st_size, last);
  } else if ((uint64_t)st.st_size <= LOG_WINDOW) {
    T_PROGRESS_READING_ reading(*progress);
    // A log that grows meanwhile is read on for the progress's sake; the
    // reading stays within the progress's bound.
    Read_Lines_From(fd, 0, (uint64_t)PROGRESS_READ_MAX,
                    [&last, &reading](T_LINE_HEAD_ line, T_LINE_HEAD_ prev) {
                      reading.Line(line, prev);
                      // Both lines are rare: one look at the first byte
                      // passes the others.
                      if (line.len > 0 &&
                          (line.text[0] == FINISHED_LINE[0] || line.text[0] == ERROR_LINE_WORD[0])) {
                        Last_Run_Line(last, line);
                      }
                      return false;
                    });
    reading.Flush();
  } else {
    // Of the progress only whether the pass finished is shown, and the pass
    // wrote that at its end.
    Read_Progress_End(fd, st.st_size, *progress);
    Read_Last_Run_End(fd, st.st_size, last);
  }
  close(fd);
}
