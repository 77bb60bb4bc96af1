// The JSON builder: members made from the input come out as valid JSON
// (checked by a strict validator of our own), in the order they were added,
// and every string decodes back to the bytes given, with each byte that is no
// part of well-formed UTF-8 read as its Latin-1 character.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform.h"

namespace {

// The abort is what makes the fuzzer report the current input as a failure; the text printed
// before it shows what the builder wrote.
void Fail(const char* what, const char* text) {
  fprintf(stderr, "%s\nJSON text: %s\n", what, text);
  abort();
}

// ---- What the builder must give back -------------------------------------

void Put_Utf8(std::string& out, uint32_t cp) {
  // The lead byte carries the length mark and the top bits, each following byte six more bits:
  // U+00E9 becomes C3 A9.
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | (cp >> 6));
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | (cp >> 12));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | (cp >> 18));
    out += (char)(0x80 | ((cp >> 12) & 0x3F));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at s[i]: its length, or 0 when the
// bytes there are not one (overlong forms, surrogates and code points past
// U+10FFFF included).
size_t Utf8_At(const std::string& s, size_t i, uint32_t* cp) {
  const unsigned char* p = (const unsigned char*)s.data() + i;
  size_t left = s.size() - i;
  unsigned char c = p[0];
  // The lead byte alone sets the length; a stray continuation byte such as 0x82, or 0xF8 and
  // above, gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[k] & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
  // below 0x80, and is refused as overlong.
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

std::string Expected_Decoding(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    size_t n = Utf8_At(bytes, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so the rest of a broken sequence is looked at afresh: E2 82 41
      // becomes U+00E2, U+0082 and "A". Without the unsigned cast a negative char would turn into
      // a huge code point.
      Put_Utf8(out, (unsigned char)bytes[i]);
      i++;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// ---- A strict validator for the object the builder writes ------------------

struct T_VALUE_ {
  enum { STRING, NUMBER, TRUE, FALSE } kind;
  std::string text;  // decoded string, or the number's own text
};

// Members go into a vector rather than a map, so that order and repeated keys stay visible to
// Check.
struct T_MEMBER_ {
  std::string key;
  T_VALUE_ value;
};

// A cursor over text that must outlive the reader. The methods move i forward and do not restore
// it on failure, so a false result ends the whole parse.
struct T_READER_ {
  const std::string& s;
  size_t i;

  bool At_End() const { return i >= s.size(); }
  void Skip_Space() {
    while (!At_End() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool Eat(char c) {
    Skip_Space();
    if (At_End() || s[i] != c) return false;
    i++;
    return true;
  }
  bool Hex4(uint32_t* v) {
    // i does not pass s.size(), so the unsigned subtraction cannot wrap.
    if (s.size() - i < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + (uint32_t)d;
    }
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      if (At_End()) return false;
      unsigned char c = (unsigned char)s[i];
      if (c == '"') {
        i++;
        return true;
      }
      // JSON requires control characters inside a string to be escaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        uint32_t cp;
        size_t n = Utf8_At(s, i, &cp);
        if (n == 0) return false;  // JSON text is UTF-8
        out->append(s, i, n);
        i += n;
        continue;
      }
      if (++i >= s.size()) return false;
      char e = s[i++];
      const char* simple = strchr("\"\\/bfnrt", e);
      // strchr also finds the terminating NUL of its list, so a NUL after the backslash has to be
      // ruled out separately.
      if (e != '\0' && simple != nullptr) {
        static const char decoded[] = "\"\\/\b\f\n\r\t";
        *out += decoded[simple - "\"\\/bfnrt"];
        continue;
      }
      if (e != 'u') return false;
      uint32_t cp;
      if (!Hex4(&cp)) return false;
      // A low surrogate is valid only as the second half of a pair, which the next branch
      // consumes.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo;
        if (s.compare(i, 2, "\\u") != 0) return false;
        i += 2;
        if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200, which is U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      Put_Utf8(*out, cp);
    }
  }
  bool Number(std::string* out) {
    size_t start = i;
    auto digits = [&]() {
      size_t from = i;
      while (!At_End() && s[i] >= '0' && s[i] <= '9') i++;
      return i > from;
    };
    if (!At_End() && s[i] == '-') i++;
    // A leading zero stands alone: of "012" only "0" is taken, and the caller then fails on the
    // "1" where it expects a comma or brace.
    if (!At_End() && s[i] == '0') {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (!At_End() && s[i] == '.') {
      i++;
      if (!digits()) return false;
    }
    if (!At_End() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (!At_End() && (s[i] == '+' || s[i] == '-')) i++;
      if (!digits()) return false;
    }
    // The number keeps its spelling, so Check can insist on the plain decimal form and reject an
    // equal value written as 1.0 or 1e0.
    out->assign(s, start, i - start);
    return true;
  }
  bool Value(T_VALUE_* v) {
    Skip_Space();
    if (At_End()) return false;
    if (s[i] == '"') {
      v->kind = T_VALUE_::STRING;
      return String(&v->text);
    }
    if (s.compare(i, 4, "true") == 0) {
      i += 4;
      v->kind = T_VALUE_::TRUE;
      return true;
    }
    if (s.compare(i, 5, "false") == 0) {
      i += 5;
      v->kind = T_VALUE_::FALSE;
      return true;
    }
    // Whatever is left must be a number; null, arrays and nested objects fail there, as the driver
    // adds none of them.
    v->kind = T_VALUE_::NUMBER;
    return Number(&v->text);
  }
  // The whole text is one object and nothing else.
  bool Object(std::vector<T_MEMBER_>* members) {
    if (!Eat('{')) return false;
    if (Eat('}')) {
      Skip_Space();
      return At_End();
    }
    // After a comma another key is required, so a trailing comma before the brace is refused.
    do {
      T_MEMBER_ m;
      if (!String(&m.key) || !Eat(':') || !Value(&m.value)) return false;
      members->push_back(m);
    } while (Eat(','));
    if (!Eat('}')) return false;
    Skip_Space();
    return At_End();
  }
};

// ---- Driving the builder ------------------------------------------------------

struct T_ADDED_ {
  int kind;  // 0 bool, 1 int, 2 string
  std::string key;
  int bool_value;
  int32_t int_value;
  std::string str_value;
};

// The builder takes C strings and sees nothing past the first NUL, so the expected text is cut at
// the same place.
std::string C_Text(const std::string& s) { return std::string(s.c_str()); }

// Also runs between two adds, so turning the object into text must leave it fit for further
// members.
void Check(T_JSON_* json, const std::vector<T_ADDED_>& added) {
  const char* text = Json_To_String(json);
  std::string s(text);
  std::vector<T_MEMBER_> members;
  T_READER_ reader{s, 0};
  if (!reader.Object(&members)) Fail("not valid JSON", text);
  // added keeps repeated keys, so a key given twice must appear twice in the text.
  if (members.size() != added.size()) Fail("members lost or added", text);
  for (size_t k = 0; k < added.size(); ++k) {
    const T_ADDED_& a = added[k];
    const T_MEMBER_& m = members[k];
    if (m.key != Expected_Decoding(a.key)) Fail("a key does not decode back", text);
    bool same = false;
    switch (a.kind) {
      case 0:
        // Any nonzero int must be written as true, not just 1.
        same = m.value.kind == (a.bool_value != 0 ? T_VALUE_::TRUE : T_VALUE_::FALSE);
        break;
      case 1:
        same = m.value.kind == T_VALUE_::NUMBER &&
               m.value.text == std::to_string((long long)a.int_value);
        break;
      default:
        same = m.value.kind == T_VALUE_::STRING && m.value.text == Expected_Decoding(a.str_value);
        break;
    }
    if (!same) Fail("a value does not decode back", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  T_JSON_* json = Json_Dict_Init();
  if (json == nullptr) abort();
  std::vector<T_ADDED_> added;
  // A round that only looks adds no member but still uses up input for its kind, so the loop ends
  // even when nothing is added. The cap of 64 bounds the text each look has to parse again.
  while (in.remaining_bytes() > 0 && added.size() < 64) {
    T_ADDED_ a;
    a.kind = in.ConsumeIntegralInRange<int>(0, 3);
    bool show_now = a.kind == 3;  // look at the text between two adds
    if (show_now) {
      Check(json, added);
      continue;
    }
    a.key = C_Text(in.ConsumeRandomLengthString(256));
    a.bool_value = 0;
    a.int_value = 0;
    if (a.kind == 0) {
      a.bool_value = in.ConsumeIntegral<int>();
      Json_Dict_Add_Bool(json, a.key.c_str(), a.bool_value);
    } else if (a.kind == 1) {
      a.int_value = in.ConsumeIntegral<int32_t>();
      Json_Dict_Add_Int(json, a.key.c_str(), a.int_value);
    } else {
      a.str_value = C_Text(in.ConsumeRandomLengthString(1024));
      Json_Dict_Add_Str(json, a.key.c_str(), a.str_value.c_str());
    }
    added.push_back(a);
  }
  // Covers the members added since the last look, and the empty object when the input added none.
  Check(json, added);
  Json_Free(json);
  return 0;
}
