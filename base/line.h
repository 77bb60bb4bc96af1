// One checked builder for every path and command line.
//
// A T_LINE_ holds at most 4095 characters. Appending past that marks the
// line as overflowed instead of cutting it: an overflowed line is never
// handed to the file system or the shell, because a shortened path or
// command would name something else.
#ifndef VELLORA_BASE_LINE_H
#define VELLORA_BASE_LINE_H

#include <stddef.h>

// Paths and command lines are built in buffers of this size: at most 4095
// characters.
constexpr int PATH_BUF_SIZE = 4096;


struct T_LINE_ {
  T_LINE_() { Clear(); }

  void Clear() {
    m_len = 0;
    m_overflow = false;
    m_text[0] = '\0';
  }
  // Appends text as it is.
  T_LINE_& Add(const char* text);
  // Appends the first n bytes of text.
  T_LINE_& Add_Bytes(const char* text, size_t n);
  // Appends text quoted for /bin/sh so that the shell hands it on as one
  // literal word, whatever bytes it holds: '...' with every ' written '\''.
  T_LINE_& Add_Quoted(const char* text);

  bool Ok() const { return !m_overflow; }
  const char* Text() const { return m_text; }
  size_t Length() const { return m_len; }

 private:
  char m_text[PATH_BUF_SIZE];
  size_t m_len;
  bool m_overflow;
};

// Writes text quoted for /bin/sh into out (capacity cap, terminator
// included). Returns the quoted length, or -1 when it does not fit; out then
// holds the empty text.
int Shell_Quote(const char* text, char* out, size_t cap);

#endif
