// The endpoint's own JSON writer, for the replies that hold more than flat
// members: arrays, objects inside objects, 64-bit numbers, texts of any
// length with any bytes (run logs). It writes the same text as the
// platform's builder for what both can write, so a reply reads the same
// whichever of the two made it: "{ }" and "[]" when empty, members as
// "{ "k": v, "k2": v2 }", elements as "[v, v2]".
//
// Strings: every byte string becomes valid JSON. Quotes, backslashes and
// control characters are escaped; well-formed UTF-8 passes through; every
// byte that is no part of well-formed UTF-8 is written as \u00XX, its
// Latin-1 reading, so no byte is lost or hidden; U+2028 and U+2029 are
// escaped because a reply may be evaluated as script.
//
// The caller nests the calls properly (a Key before each member's value, one
// End for each Begin); the writer does not check it.
#ifndef VELLORA_CGI_JSON_WRITER_H
#define VELLORA_CGI_JSON_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class T_JSON_WRITER_ {
 public:
  void Begin_Object();
  void End_Object();
  void Begin_Array();
  void End_Array();
  // The name of the next member of the open object.
  void Key(const char* key);
  // A null text is the empty string.
  void Str(const char* text);
  void Str(const char* bytes, size_t len);
  void Bool(bool value);
  void Int(int64_t value);

  // Shorthands for a member of the open object.
  void Str_Member(const char* key, const char* text) { Key(key), Str(text); }
  void Bool_Member(const char* key, bool value) { Key(key), Bool(value); }
  void Int_Member(const char* key, int64_t value) { Key(key), Int(value); }

  const std::string& Text() const { return m_text; }

 private:
  // Before a value: the separator from the one before it in an array.
  void Next_Value();
  void Put_String(const unsigned char* p, size_t len);

  std::string m_text;
  // One entry per open object or array: whether it holds anything yet.
  std::vector<bool> m_filled;
  // A key was just written: the value that follows is that member's.
  bool m_after_key = false;
};

#endif
