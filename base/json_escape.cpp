#include "json_escape.h"

#include <stdio.h>

namespace {

// Length of the well-formed UTF-8 sequence of at least two bytes at p, of
// the left bytes there, or 0: no overlong forms, no UTF-16 surrogates,
// nothing past U+10FFFF.
size_t Utf8_Length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  auto in = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void Put_Byte_Escape(unsigned char c, T_JSON_PUT_ put, void* sink) {
  char esc[8];
  snprintf(esc, sizeof esc, "\\u%04x", c);
  put(sink, esc, 6);
}

}  // namespace

void Json_Escape(const char* text, size_t len, T_JSON_PUT_ put, void* sink) {
  put(sink, "\"", 1);
  const unsigned char* p = (const unsigned char*)text;
  const unsigned char* end = p + len;
  while (p < end) {
    unsigned char c = *p;
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc != nullptr) {
      put(sink, esc, 2);
      p++;
    } else if (c < 0x20 || c == 0x7F) {
      Put_Byte_Escape(c, put, sink);
      p++;
    } else if (c < 0x80) {
      // A run of plain ASCII goes in one piece: a run log is mostly that.
      const unsigned char* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') p++;
      put(sink, (const char*)run, (size_t)(p - run));
    } else if (size_t n = Utf8_Length(p, (size_t)(end - p))) {
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        put(sink, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      } else {
        put(sink, (const char*)p, n);
      }
      p += n;
    } else {
      Put_Byte_Escape(c, put, sink);
      p++;
    }
  }
  put(sink, "\"", 1);
}
