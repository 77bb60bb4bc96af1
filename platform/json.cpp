// The JSON object builder.
//
// The object is kept as its finished text without the closing " }", which
// Json_To_String writes past the end without counting it, so that members
// added afterwards simply overwrite it. Every byte string becomes valid JSON:
// invalid UTF-8 is written byte by byte as \u00XX (its Latin-1 reading), and
// U+2028/U+2029 are escaped because a reply may be evaluated as script.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

struct T_JSON_ {
  char* text;
  size_t len;
  size_t cap;
  int members;
  bool failed;
};

namespace {

// Reserves room for n more bytes and the closing " }" with its terminator.
bool Reserve(T_JSON_* json, size_t n) {
  if (json->failed) return false;
  size_t need = json->len + n + 3;
  if (need <= json->cap) return true;
  size_t cap = json->cap < 64 ? 64 : json->cap;
  while (cap < need) cap *= 2;
  char* grown = (char*)realloc(json->text, cap);
  if (grown == nullptr) {
    json->failed = true;
    return false;
  }
  json->text = grown;
  json->cap = cap;
  return true;
}

void Put(T_JSON_* json, const char* s, size_t n) {
  if (!Reserve(json, n)) return;
  memcpy(json->text + json->len, s, n);
  json->len += n;
}

void Put(T_JSON_* json, const char* s) { Put(json, s, strlen(s)); }

void Put_Byte_Escape(T_JSON_* json, unsigned char c) {
  char esc[8];
  snprintf(esc, sizeof esc, "\\u%04x", c);
  Put(json, esc, 6);
}

// Length of the well-formed UTF-8 sequence at p (at least two bytes), or 0.
size_t Utf8_Length(const unsigned char* p) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

void Put_String(T_JSON_* json, const char* text) {
  Put(json, "\"", 1);
  const unsigned char* p = (const unsigned char*)(text == nullptr ? "" : text);
  while (*p != '\0') {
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
      Put(json, esc, 2);
      p++;
    } else if (c < 0x20 || c == 0x7F) {
      Put_Byte_Escape(json, c);
      p++;
    } else if (c < 0x80) {
      Put(json, (const char*)p, 1);
      p++;
    } else if (size_t n = Utf8_Length(p)) {
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        Put(json, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      } else {
        Put(json, (const char*)p, n);
      }
      p += n;
    } else {
      Put_Byte_Escape(json, c);
      p++;
    }
  }
  Put(json, "\"", 1);
}

void Put_Key(T_JSON_* json, const char* key) {
  Put(json, json->members == 0 ? " " : ", ");
  Put_String(json, key);
  Put(json, ": ");
  json->members++;
}

}  // namespace

T_JSON_* Json_Dict_Init() {
  T_JSON_* json = (T_JSON_*)calloc(1, sizeof *json);
  if (json == nullptr) return nullptr;
  Put(json, "{");
  return json;
}

void Json_Dict_Add_Bool(T_JSON_* json, const char* key, int value) {
  if (json == nullptr) return;
  Put_Key(json, key);
  Put(json, value != 0 ? "true" : "false");
}

void Json_Dict_Add_Int(T_JSON_* json, const char* key, int32_t value) {
  if (json == nullptr) return;
  Put_Key(json, key);
  char number[16];
  snprintf(number, sizeof number, "%" PRId32, value);
  Put(json, number);
}

void Json_Dict_Add_Str(T_JSON_* json, const char* key, const char* value) {
  if (json == nullptr) return;
  Put_Key(json, key);
  Put_String(json, value);
}

const char* Json_To_String(T_JSON_* json) {
  // Without memory there is no honest object to show: the empty one at
  // least carries no "success".
  if (json == nullptr || json->failed) return "{ }";
  memcpy(json->text + json->len, " }", 3);
  return json->text;
}

void Json_Free(T_JSON_* json) {
  if (json == nullptr) return;
  free(json->text);
  free(json);
}
