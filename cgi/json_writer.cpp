/*
 * Appends JSON to one string in call order, with a stack holding one flag per open object or
 * array. Each value passes through Next_Value, which uses the innermost flag to place commas.
 */
#include "json_writer.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "json_escape.h"

void T_JSON_WRITER_::Next_Value() {
  // Key has already written the member's separator, so its value adds none and leaves the flags
  // alone.
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  // A value outside any container has no flag; back() on the empty stack would be undefined.
  if (m_filled.empty()) return;
  if (m_filled.back()) m_text += ", ";
  m_filled.back() = true;
}

void T_JSON_WRITER_::Begin_Object() {
  Next_Value();
  m_text += '{';
  // Pushed after Next_Value, which must mark the parent, not this new level.
  m_filled.push_back(false);
}

void T_JSON_WRITER_::End_Object() {
  m_text += " }";
  m_filled.pop_back();
}

void T_JSON_WRITER_::Begin_Array() {
  Next_Value();
  m_text += '[';
  m_filled.push_back(false);
}

void T_JSON_WRITER_::End_Array() {
  m_text += ']';
  m_filled.pop_back();
}

void T_JSON_WRITER_::Key(const char* key) {
  m_text += m_filled.back() ? ", " : " ";
  m_filled.back() = true;
  Put_String((const unsigned char*)key, strlen(key));
  m_text += ": ";
  m_after_key = true;
}

void T_JSON_WRITER_::Str(const char* text) { Str(text, text == nullptr ? 0 : strlen(text)); }

void T_JSON_WRITER_::Str(const char* bytes, size_t len) {
  Next_Value();
  Put_String((const unsigned char*)bytes, len);
}

void T_JSON_WRITER_::Bool(bool value) {
  Next_Value();
  m_text += value ? "true" : "false";
}

void T_JSON_WRITER_::Int(int64_t value) {
  Next_Value();
  // INT64_MIN takes 20 characters plus the terminator.
  char number[24];
  snprintf(number, sizeof number, "%" PRId64, value);
  m_text += number;
}

void T_JSON_WRITER_::Put_String(const unsigned char* p, size_t len) {
  m_text.reserve(m_text.size() + len + 2);
  Json_Escape((const char*)p, len,
              [](void* text, const char* bytes, size_t n) {
                static_cast<std::string*>(text)->append(bytes, n);
              },
              &m_text);
}
