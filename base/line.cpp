/*
 * Builds text in a fixed buffer where an append goes in whole or marks the line overflowed, and
 * quotes words for the shell.
 */
#include "line.h"

#include <string.h>

T_LINE_& T_LINE_::Add_Bytes(const char* text, size_t n) {
  if (m_overflow) return *this;
  // m_len never passes 4095, so the subtraction cannot wrap, as a sum with a huge n could.
  if (n > sizeof m_text - 1 - m_len) {
    m_overflow = true;
    return *this;
  }
  memcpy(m_text + m_len, text, n);
  m_len += n;
  m_text[m_len] = '\0';
  return *this;
}

T_LINE_& T_LINE_::Add(const char* text) {
  return Add_Bytes(text, text == nullptr ? 0 : strlen(text));
}

T_LINE_& T_LINE_::Add_Quoted(const char* text) {
  if (m_overflow) return *this;
  // Quotes straight into the tail of the buffer; the cap here counts the terminator's byte.
  int n = Shell_Quote(text == nullptr ? "" : text, m_text + m_len, sizeof m_text - m_len);
  if (n < 0) {
    m_overflow = true;
    m_text[m_len] = '\0';
    return *this;
  }
  m_len += (size_t)n;
  return *this;
}

int Shell_Quote(const char* text, char* out, size_t cap) {
  // Inside single quotes the shell takes every byte literally; only the
  // single quote itself must leave the quotes: ' becomes '\''.
  size_t len = 0;
  auto put = [&](const char* s, size_t n) {
    // The 1 keeps room for the terminator: abc quoted is 5 characters and needs a cap of 6.
    if (len + n + 1 > cap) return false;
    memcpy(out + len, s, n);
    len += n;
    return true;
  };
  bool ok = put("'", 1);
  for (const char* p = text; ok && *p != '\0'; ++p) {
    ok = (*p == '\'') ? put("'\\''", 4) : put(p, 1);
  }
  ok = ok && put("'", 1);
  if (!ok) {
    if (cap > 0) out[0] = '\0';
    return -1;
  }
  out[len] = '\0';
  return (int)len;
}
