// The JSON object builder.
//
// The object is kept as its finished text without the closing " }", which
// Json_To_String writes past the end without counting it, so that members
// added afterwards simply overwrite it. Strings are escaped by the one rule
// of base/json_escape.h.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json_escape.h"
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

void Put_String(T_JSON_* json, const char* text) {
  if (text == nullptr) text = "";
  Json_Escape(text, strlen(text),
              [](void* sink, const char* bytes, size_t n) {
                Put(static_cast<T_JSON_*>(sink), bytes, n);
              },
              json);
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
