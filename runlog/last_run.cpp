#include "last_run.h"

#include <string.h>

namespace {

constexpr char FINISHED_LINE[] = "Finished!";
constexpr char ERROR_LINE[] = "error";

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
  if (!last.has_error && Begins_With(line, ERROR_LINE)) Keep_Error_Text(last, line);
  return last.finished && last.has_error;
}
